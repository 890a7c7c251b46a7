#pragma once

// Lets a long-running command stop cleanly on Ctrl-C (SIGINT) or SIGTERM: while an
// interrupt_watch lives, either signal only sets a flag the command polls; the handlers the
// process had before come back when it goes.

#include <csignal>

namespace navo_cli {

class interrupt_watch {
 public:
  interrupt_watch();
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;
  ~interrupt_watch();

  // Returns the signal that asked to stop, or 0 while none has.
  int received() const noexcept;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace navo_cli
