/*
 * Keeps the last SIGINT or SIGTERM in one process-wide flag, which each new interrupt_watch resets
 * to 0 before it installs the handler, so a signal from an earlier watch does not stop the next
 * command.
 */
#include "interrupt.hpp"

#include <atomic>

namespace navo_cli {
namespace {

std::atomic<int> last_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void on_signal(int sig) { last_signal.store(sig); }

}  // namespace

interrupt_watch::interrupt_watch() {
  last_signal.store(0);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

interrupt_watch::~interrupt_watch() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
}

int interrupt_watch::received() const noexcept { return last_signal.load(); }

}  // namespace navo_cli
