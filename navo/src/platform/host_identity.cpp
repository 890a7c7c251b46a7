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
#include <sstream>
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

// The file in each socket directory that names the process owning it.
constexpr const char* owner_file = "/owner";

// Returns when the process with that id started (clock ticks since boot, field 22 of its
// /proc stat line), or "" when there is no such process.
std::string start_time_of(const std::string& pid) {
  const std::string line = first_line(("/proc/" + pid + "/stat").c_str());
  const std::size_t paren = line.rfind(')');  // the command name may hold anything
  if (paren == std::string::npos) return {};
  std::size_t at = paren + 2;  // the state, field 3
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return line.substr(at, line.find(' ', at) - at);
}

std::string pid_namespace() {
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(ns.st_ino));
}

// What the owner file holds: process id, its start time, its pid namespace.
std::string owner_mark() {
  const std::string pid = std::to_string(::getpid());
  return pid + " " + start_time_of(pid) + " " + pid_namespace() + "\n";
}

enum class liveness { dead, alive, unknown };

// Whether the process named in an owner file still runs: the same id started at the same
// time, in this pid namespace (in another, its ids mean nothing here).
liveness owner_liveness(const std::string& mark) {
  std::istringstream in(mark);
  std::string pid, started, ns;
  if (!(in >> pid >> started >> ns) || pid.find_first_not_of("0123456789") != std::string::npos) {
    return liveness::unknown;
  }
  if (ns != pid_namespace() || ns.empty()) return liveness::unknown;
  const std::string now = start_time_of(pid);
  return !now.empty() && now == started ? liveness::alive : liveness::dead;
}

// Whether a process listens on the local socket at path, for a directory without an owner
// file (made by an earlier release). Only a refused connection proves that none does.
liveness listener_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return liveness::unknown;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return liveness::unknown;
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return liveness::alive;
  return error == ECONNREFUSED ? liveness::dead : liveness::unknown;
}

// A directory of ours with no socket yet is left this long: its outlet may be about to bind.
constexpr std::time_t unbound_grace_seconds = 60;

// Whether the directory is one of this user's socket directories whose outlet is gone. It
// holds nothing but sockets (hidden ones too) and its owner file, and the owner named there
// no longer runs; without an owner file, none of its sockets has a listener; without any
// socket, it has been so for a minute. The owner is asked rather than the sockets, because a
// connection to a live producer's local socket costs it a descriptor it may not have.
bool stale_private_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> sockets;
  bool foreign = false;
  bool owned = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat item {};
    const std::string file = path + "/" + name;
    if (::lstat(file.c_str(), &item) != 0) {
      foreign = true;
    } else if (S_ISSOCK(item.st_mode)) {
      sockets.push_back(file);
    } else if ("/" + name == owner_file && S_ISREG(item.st_mode) && item.st_size < 256) {
      owned = true;
    } else {
      foreign = true;  // not an outlet's
    }
  }
  ::closedir(dir);
  if (foreign) return false;
  if (owned) return owner_liveness(first_line((path + owner_file).c_str())) == liveness::dead;
  if (sockets.empty()) return std::time(nullptr) - st.st_mtime > unbound_grace_seconds;
  for (const std::string& file : sockets) {
    if (listener_at(file) != liveness::dead) return false;
  }
  return true;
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
    if (::mkdtemp(pattern.data()) == nullptr) continue;
    // Names this process, so that a later sweep can tell when the directory is left over.
    std::ofstream(pattern + owner_file) << owner_mark();
    return pattern;
  }
  return {};
}

void remove_private_dir(const std::string& path) noexcept {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace navo::detail
