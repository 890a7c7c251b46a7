/*
 * Reads a whole regular file into memory under a size bound. The file is opened first and then
 * examined through the descriptor, so the type, size and mode describe the very file that is read.
 * Each failure returns early with its status, and unique_fd closes the descriptor on every path.
 */
#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/udp_socket.hpp"

namespace navo::detail::platform {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

small_file_result failed(small_file_result::status_t status, std::string detail) {
  small_file_result result;
  result.status = status;
  result.detail = std::move(detail);
  return result;
}

}  // namespace

small_file_result read_small_file(const std::string& path, std::size_t max_bytes) {
  using status_t = small_file_result::status_t;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return failed(status_t::cannot_open, std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failed(status_t::read_failed, std::strerror(errno));
  // Stamps the permission bits on results made after fstat succeeded, refusals included, so a
  // caller can see the mode even without text.
  const auto with_mode = [&info](small_file_result r) {
    r.mode = static_cast<unsigned>(info.st_mode & 07777);
    return r;
  };
  if (!S_ISREG(info.st_mode))
    return with_mode(failed(status_t::not_regular, kind_of(info.st_mode)));
  // The sign is tested first, since a negative size would turn into a huge one in the cast.
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > max_bytes) {
    return with_mode(failed(status_t::too_large, {}));
  }
  small_file_result result = with_mode({});
  // One byte more than allowed: a file that grew since fstat is still caught.
  result.text.resize(max_bytes + 1);
  std::size_t filled = 0;
  // A read may return less than asked, so reading goes on until end of file or a full buffer. With
  // max_bytes 100 the buffer holds 101, and filling it means the file is too large.
  while (filled < result.text.size()) {
    const ssize_t got =
        ::read(file.get(), result.text.data() + filled, result.text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return with_mode(failed(status_t::read_failed, std::strerror(errno)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) return with_mode(failed(status_t::too_large, {}));
  // Cuts off the unused zero bytes that the earlier resize added.
  result.text.resize(filled);
  result.status = status_t::ok;
  return result;
}

}  // namespace navo::detail::platform
