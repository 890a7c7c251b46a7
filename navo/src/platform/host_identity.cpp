#include "platform/host_identity.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace navo::detail {

namespace {

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string compute_identity() {
  // The boot id changes with every boot, so a recording of adverts never matches a later
  // run; the namespace's inode tells network namespaces of one boot apart.
  const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  struct stat ns {};
  if (boot.empty() || ::stat("/proc/self/ns/net", &ns) != 0) return {};
  return boot + "/" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
}

// The names make_private_dir() gives: "navo-" and mkdtemp's six characters.
bool private_dir_name(const char* name) {
  return std::strncmp(name, "navo-", 5) == 0 && std::strlen(name) == 11 &&
         std::strchr(name, '/') == nullptr;
}

enum class listener { none, listening, unknown };

// Whether a process listens on the local socket at path. Only a refused connection proves
// that none does: a stopped or busy producer still has its listener (the connection waits in
// its backlog), and a path that is no socket says nothing.
listener listener_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return listener::none;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return listener::unknown;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listener::unknown;
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return listener::listening;
  return error == ECONNREFUSED ? listener::none : listener::unknown;
}

// A directory of ours with no socket yet is left this long: its outlet may be about to bind.
constexpr std::time_t unbound_grace_seconds = 60;

// Whether the directory is one of this user's socket directories whose outlet is gone: it
// holds nothing but sockets (hidden ones too), and none has a listener; or it has held no
// socket for a minute.
bool stale_private_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool any_socket = false;
  bool stale = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string file = path + "/" + name;
    struct stat item {};
    if (::lstat(file.c_str(), &item) != 0 || !S_ISSOCK(item.st_mode) ||
        listener_at(file) != listener::none) {
      stale = false;  // not an outlet's, or in use
      break;
    }
    any_socket = true;
  }
  ::closedir(dir);
  return stale && (any_socket || std::time(nullptr) - st.st_mtime > unbound_grace_seconds);
}

// Removes the socket directories in base that an outlet ended by a signal left behind; once
// per process and base, so a live outlet's listener is asked at most once by each process.
void remove_stale_private_dirs(const std::string& base) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept.insert(base).second) return;
  }
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (!private_dir_name(entry->d_name)) continue;
    const std::string path = base + "/" + entry->d_name;
    if (stale_private_dir(path)) stale.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : stale) remove_private_dir(path);
}

}  // namespace

const std::string& host_identity() {
  static const std::string identity = compute_identity();
  return identity;
}

std::string make_private_dir() {
  // The longest file a caller puts inside is "/service".
  constexpr std::size_t room = 8;
  std::vector<std::string> bases;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') bases.push_back(tmp);
  bases.emplace_back("/tmp");
  for (const std::string& base : bases) {
    std::string pattern = base + "/navo-XXXXXX";
    if (pattern.size() + room > max_socket_path) continue;
    remove_stale_private_dirs(base);
    // mkdtemp makes the directory 0700.
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  return {};
}

void remove_private_dir(const std::string& path) noexcept {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace navo::detail
