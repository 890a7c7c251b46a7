/*
 * Probes the descriptor limit by opening /dev/null again and again, holding all the descriptors at
 * once and closing them before it answers.
 */
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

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
      opened.push_back(fd);
    }
  }
  for (const int fd : opened) ::close(fd);
  return ok;
}

}  // namespace navo::detail
