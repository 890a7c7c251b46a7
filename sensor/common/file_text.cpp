#include "file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sensor_base.hpp"

namespace orvessa::sensor {
namespace {

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& path, int error) {
  throw config_error("cannot read " + path + ": " + std::strerror(error));
}

}  // namespace

std::string read_file_text(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO without a writer returns at once; it is then refused as
  // not a regular file.
  const descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, errno);
  if (S_ISDIR(st.st_mode)) throw config_error(path + " is a directory, not a file");
  if (!S_ISREG(st.st_mode)) throw config_error(path + " is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_file_bytes) {
    throw config_error(path + " is larger than " + std::to_string(max_file_bytes >> 20) + " MiB");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, errno);
    if (n == 0) break;
    // A file that grows while it is read is still held to the limit.
    if (text.size() + static_cast<std::size_t>(n) > max_file_bytes) {
      throw config_error(path + " is larger than " + std::to_string(max_file_bytes >> 20) + " MiB");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace orvessa::sensor
