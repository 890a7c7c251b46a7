/*
 * Builds a wake-up on an eventfd counter: wake() adds one, and drain() reads it back to zero, so
 * several wakes before a drain act as one. wait_readable does not drain, so until the caller does,
 * later waits return at once.
 */
#include "platform/wake_fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "navo/error.hpp"

namespace navo::detail::platform {

wake_fd::wake_fd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    throw navo::error(std::string("navo: cannot make a wake-up descriptor: ") +
                      std::strerror(errno));
  }
}

wake_fd::~wake_fd() { ::close(fd_); }

void wake_fd::wake() noexcept {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable already.
  (void)!::write(fd_, &one, sizeof one);
}

void wake_fd::drain() noexcept {
  std::uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
}

readiness wait_readable(int socket_fd, const wake_fd& wake, int timeout_ms) noexcept {
  pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  readiness r;
  if (::poll(fds, 2, timeout_ms < 0 ? -1 : timeout_ms) < 0) {
    r.interrupted = true;
    return r;
  }
  // Errors and hang-ups count as well, so the caller looks at a broken socket instead of taking
  // the return for a timeout.
  r.socket = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  r.woken = (fds[1].revents & POLLIN) != 0;
  return r;
}

}  // namespace navo::detail::platform
