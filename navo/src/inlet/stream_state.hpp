#pragma once

// What an inlet's threads share: the stream's life cycle, what callers asked the background
// thread for, the queue of received samples and the answers that came. Internal to the
// library.
//
// Everything here is guarded by `mutex`; `changed` is notified whenever a caller's wait may
// end. A member function ending in _locked expects the lock held.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "inlet/data_socket_turns.hpp"
#include "inlet/inlet_clock.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "navo/stream_info.hpp"
#include "sample_queue.hpp"

namespace navo::detail {

// The stream's life cycle.
//
//   closed --open asked--> syncing --sync marker (and history)--> open
//   syncing, open --closed by the caller--> closed
//   syncing, open --the outlet ended, closed or fell silent too long--> gone, or lost
//                                                                       without recovery
//   gone --a successor found--> closed (then syncing when open is asked)
//   gone --several successors at once--> lost
//   any --the outlet refuses this consumer--> refused
//
// A silent outlet whose connection is kept is not a phase of its own: the stream stays
// syncing or open meanwhile, and ended() says so (data_link::silent).
enum class stream_phase {
  closed,   // not subscribed: not opened yet, or closed by the caller
  syncing,  // subscribed; the sync marker, and the history asked for, are awaited
  open,     // synced: every sample pushed from now on reaches this inlet
  gone,     // the outlet went away; a successor is looked for
  lost,     // the outlet went away, with nothing to recover by: ended for good
  refused,  // the outlet will not let this consumer in: ended for good
};

// What callers asked the background thread for.
struct inlet_asks {
  bool open = false;  // subscribe (pull and open_stream ask it, close_stream takes it back)
  bool info = false;  // the full declaration
  bool time = false;  // clock probes, refreshed while the inlet lives
  bool stop = false;  // the inlet is being destroyed
};

struct stream_state {
  stream_state(std::size_t capacity, reader_waker& reader_wake,
               steady_clock::duration reclaim_after)
      : queue(capacity), turns(mutex, changed, reader_wake, reclaim_after) {}

  // Returns whether every wait ends now, throwing lost_error.
  bool lost_locked() const noexcept {
    return phase == stream_phase::lost || phase == stream_phase::refused;
  }
  bool synced_locked() const noexcept { return phase == stream_phase::open; }
  // Returns whether a caller may read the data socket now.
  bool socket_free_locked() const noexcept {
    return turns.free_locked() && synced_locked() && !queue.holding() && gone_reason.empty();
  }
  // Ends the stream for good with the reason every wait then throws.
  void lose_locked(stream_phase how, std::string reason) {
    phase = how;
    lost_reason = std::move(reason);
    changed.notify_all();
  }

  // Waits until ready() holds. Throws timeout_error ("navo: OPERATION: MISSING within the
  // timeout") when the deadline passes first, lost_error when the stream was lost instead.
  template <class Ready>
  void await_locked(std::unique_lock<std::mutex>& lock, const deadline& until, Ready ready,
                    const char* operation, const char* missing) {
    const auto done = [&] { return ready() || lost_locked(); };
    if (!until) {
      changed.wait(lock, done);
    } else if (!changed.wait_until(lock, *until, done)) {
      throw timeout_error(std::string("navo: ") + operation + ": " + missing +
                          " within the timeout");
    }
    if (!ready()) throw lost_error(std::string("navo: ") + operation + ": " + lost_reason);
  }

  mutable std::mutex mutex;
  std::condition_variable changed;

  stream_phase phase = stream_phase::closed;
  inlet_asks asks;
  sample_queue queue;
  data_socket_turns turns;  // who reads the data socket
  std::string lost_reason;  // once lost_locked()
  std::string gone_reason;  // a caller saw the end; the background thread acts on it
  std::optional<stream_info> full_info;
  std::optional<time_estimate> correction;
  std::string followed_uid;  // the outlet followed now
  std::uint64_t recoveries = 0;
  std::uint64_t missed_before_first = 0;
  bool first_history = true;  // no sample was delivered yet, so a history may set the above
};

}  // namespace navo::detail
