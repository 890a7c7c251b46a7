#pragma once

// A wake-up another thread can wait on together with a ZeroMQ socket's descriptor, in one
// poll of the kernel's. Internal to the library.

namespace navo::detail::platform {

// A counter descriptor: wake() makes it readable until drain(). Any thread may wake it.
class wake_fd {
 public:
  wake_fd();  // throws navo::error when the descriptor cannot be made
  ~wake_fd();
  wake_fd(const wake_fd&) = delete;
  wake_fd& operator=(const wake_fd&) = delete;

  int fd() const noexcept { return fd_; }
  void wake() noexcept;
  // Takes every pending wake-up back.
  void drain() noexcept;

 private:
  int fd_;
};

// What woke wait_readable.
struct readiness {
  bool socket = false;  // the socket's descriptor signalled (ZeroMQ's: look at its events)
  bool woken = false;   // the wake-up was set
  bool interrupted = false;  // a signal cut the wait short
};

// Waits until `socket_fd` or the wake-up is readable, or `timeout_ms` pass (negative: no
// limit). Nothing set in the answer means the time ran out.
readiness wait_readable(int socket_fd, const wake_fd& wake, int timeout_ms) noexcept;

}  // namespace navo::detail::platform
