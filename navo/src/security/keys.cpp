#include "security/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zmq.h>

#include "navo/error.hpp"
#include "platform/small_file.hpp"

namespace navo::detail {
namespace {

// Key files and allow-lists are small; anything larger is not one.
constexpr std::size_t max_key_file_bytes = 1 << 20;

const char* const secret_header = "# navo secret key: keep this file to yourself\n";
const char* const public_header =
    "# navo public key: list it in a producer's allow-list to let this key connect\n";

std::string system_text(int code) {
  return std::strerror(code);
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Reads a whole small regular file. A FIFO or device is refused before it is read, so it
// can neither block nor run on forever. With secret set, the file must be private to its
// owner.
std::string read_key_file(const std::string& path, const char* what, bool secret) {
  using status_t = platform::small_file_result::status_t;
  const auto read = platform::read_small_file(path, max_key_file_bytes);
  const std::string named = std::string("the ") + what + " '" + path + "'";
  if (read.status == status_t::cannot_open) {
    throw config_error("navo: cannot read " + named + ": " + read.detail);
  }
  if (read.status == status_t::not_regular) {
    throw config_error("navo: " + named + " is not a regular file");
  }
  if (secret && (read.mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw config_error("navo: " + named + " has mode " + octal_mode(read.mode) +
                       ", so others may read it; allow only its owner (chmod 600)");
  }
  if (read.status == status_t::too_large) {
    throw config_error("navo: " + named + " is larger than " + std::to_string(max_key_file_bytes) +
                       " bytes");
  }
  if (read.status == status_t::read_failed) {
    throw config_error("navo: cannot read " + named + ": " + read.detail);
  }
  return read.text;
}

// Calls each(line_number, key) for every line that holds a key. Z85 keys may contain '#',
// so a comment is a line whose first character (after blanks) is '#' followed by a blank or
// nothing; after a key, a blank starts a note that is ignored.
template <class Each>
void for_each_entry(const std::string& text, Each each) {
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#' && (line.size() == 1 || line[1] == ' ' || line[1] == '\t')) continue;
    each(number, line.substr(0, line.find_first_of(" \t")));
  }
}

// Creates path with its content and mode, whole or not at all: the content goes into a
// fresh temporary file of that mode beside it, which is then linked to the final name
// (refused when that exists).
void create_file(const std::string& path, const std::string& content, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // created 0600, never readable by others
  if (fd < 0) throw navo::error("navo: cannot create '" + path + "': " + system_text(errno));
  bool written = ::fchmod(fd, mode) == 0;
  std::size_t put = 0;
  while (written && put < content.size()) {
    const ssize_t n = ::write(fd, content.data() + put, content.size() - put);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) put += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  const int write_error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    throw navo::error("navo: cannot write '" + path + "': " + system_text(write_error));
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    throw navo::error(
        "navo: cannot create '" + path + "': " +
        (link_error == EEXIST ? std::string("it exists already") : system_text(link_error)));
  }
}

}  // namespace

void require_curve(const std::string& what) {
  if (zmq_has("curve") == 0) {
    throw config_error("navo: " + what +
                       " needs ZeroMQ with CURVE security, and this libzmq was built without "
                       "it (it needs libsodium)");
  }
}

bool is_z85_key(const std::string& text) {
  if (text.size() != z85_key_length) return false;
  std::uint8_t decoded[32];
  return zmq_z85_decode(decoded, text.c_str()) != nullptr;
}

key_pair generate_key_pair() {
  require_curve("navo keygen");
  char public_key[z85_key_length + 1];
  char secret_key[z85_key_length + 1];
  if (zmq_curve_keypair(public_key, secret_key) != 0) {
    throw navo::error(std::string("navo: cannot make a key pair: ") + zmq_strerror(zmq_errno()));
  }
  key_pair pair{public_key, secret_key};
  std::memset(secret_key, 0, sizeof secret_key);
  return pair;
}

key_pair read_key_pair(const std::string& path) {
  require_curve("a key pair");
  const std::string text = read_key_file(path, "secret key file", true);
  std::string secret;
  int keys = 0;
  for_each_entry(text, [&](int, const std::string& entry) {
    ++keys;
    secret = entry;
  });
  if (keys != 1 || !is_z85_key(secret)) {
    throw config_error("navo: the secret key file '" + path +
                       "' does not hold one key (40 characters of Z85 text, as navo keygen "
                       "writes)");
  }
  char public_key[z85_key_length + 1];
  if (zmq_curve_public(public_key, secret.c_str()) != 0) {
    throw config_error("navo: the secret key file '" + path + "' holds no usable key");
  }
  return {public_key, secret};
}

std::vector<std::string> read_allow_list(const std::string& path) {
  const std::string text = read_key_file(path, "allow-list", false);
  std::vector<std::string> keys;
  for_each_entry(text, [&](int number, const std::string& entry) {
    if (!is_z85_key(entry)) {
      throw config_error("navo: " + path + ":" + std::to_string(number) +
                         ": expected a public key (40 characters of Z85 text)");
    }
    keys.push_back(entry);
  });
  return keys;
}

void write_key_pair(const key_pair& pair, const std::string& secret_path,
                    const std::string& public_path) {
  for (const std::string* path : {&secret_path, &public_path}) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) {
      throw navo::error("navo: cannot create '" + *path + "': it exists already");
    }
  }
  create_file(secret_path, secret_header + pair.secret_key + "\n", 0600);
  try {
    create_file(public_path, public_header + pair.public_key + "\n", 0644);
  } catch (...) {
    ::unlink(secret_path.c_str());
    throw;
  }
}

}  // namespace navo::detail
