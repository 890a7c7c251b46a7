#pragma once

// One thread of the process that looks, for every inlet, whether its callers stopped pulling,
// and wakes that inlet's background thread once they did, so that it takes the data socket
// back (data_socket_turns.hpp). While callers keep pulling, the inlets' threads then sleep
// until something arrives for them, instead of each waking on a timer of its own to look: an
// idle consumer of N streams wakes about ten times a second for this, not N times. Internal
// to the library.

#include <chrono>
#include <cstdint>

#include "steady_time.hpp"

namespace navo::detail {

class data_socket_turns;
class waker;

// How late the watch may look; a stream whose reclaim time is under two ticks looks itself.
inline constexpr std::chrono::milliseconds reclaim_tick{100};

// An inlet's place in the watch, from its making to its end.
class reclaim_watch {
 public:
  // Watches `turns` (when turns.watched()) and wakes the background thread through `wake`.
  reclaim_watch(data_socket_turns& turns, waker& wake);
  // Returns once the watch no longer touches either.
  ~reclaim_watch();
  reclaim_watch(const reclaim_watch&) = delete;
  reclaim_watch& operator=(const reclaim_watch&) = delete;

 private:
  std::uint64_t ticket_ = 0;  // 0: not watched
};

// Tells the watch that a background thread began to wait for its callers to stop.
void reclaim_watch_nudge() noexcept;

}  // namespace navo::detail
