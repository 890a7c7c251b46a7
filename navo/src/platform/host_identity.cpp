#include "platform/host_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
