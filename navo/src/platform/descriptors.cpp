/*
 * Measures spare descriptors either by briefly opening them or by setting the soft limit from
 * getrlimit against what /proc reports. The second way tries the descriptor table's size first,
 * and counts the entries of /proc/self/fd when that bound is too low or unavailable. Nothing is
 * cached, so each call sees the current limit.
 */
#include "platform/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace navo::detail {

bool descriptors_spare(int count) noexcept {
  std::vector<int> opened;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
    } else {
      // Held until the loop ends: closed at once, a single free slot would satisfy any count.
      opened.push_back(fd);
    }
  }
  for (const int fd : opened) ::close(fd);
  return ok;
}

namespace {

// Returns the size of the process's descriptor table (FDSize in /proc/self/status): every
// open descriptor is below it.
std::optional<std::size_t> descriptor_table_size() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[4096];
  std::size_t length = 0;
  for (ssize_t n;
       length < sizeof text - 1 && (n = ::read(fd, text + length, sizeof text - 1 - length)) > 0;) {
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[length] = '\0';
  // The leading newline makes the name match only at the start of a line.
  constexpr const char field[] = "\nFDSize:";
  const char* at = std::strstr(text, field);
  if (at == nullptr) return std::nullopt;
  at += sizeof field - 1;
  while (*at == ' ' || *at == '\t') ++at;
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(at, text + length, size);
  if (error != std::errc() || end == at) return std::nullopt;
  return size;
}

}  // namespace

std::optional<std::size_t> descriptors_free(std::size_t enough) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  // With a limit of 1024, a table of 256 and enough at 100, this returns 768; a table of 1024 goes
  // on to the count.
  if (const auto table = descriptor_table_size();
      table && *table < limit.rlim_cur && limit.rlim_cur - *table >= enough) {
    return static_cast<std::size_t>(limit.rlim_cur - *table);
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    if (errno == EMFILE || errno == ENFILE) return 0;
    return std::nullopt;
  }
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) open += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  // The listing counted its own descriptor, which is closed again.
  open = open > 0 ? open - 1 : 0;
  // A limit lowered below what is already open would make the unsigned subtraction wrap.
  return open >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur) - open;
}

}  // namespace navo::detail
