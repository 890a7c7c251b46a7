#pragma once

// Whose turn it is to read an inlet's data socket. Internal to the library.
//
// A caller waiting in pull reads the socket itself, so that a sample reaches it without a
// second thread's wake-up. The background thread reads it only while no caller does, and
// not between two pulls of a caller that keeps pulling (it would hand that caller's samples
// over through the queue, a thread hop each); it takes the socket back whenever it must
// open, close or drop it, and asks a reading caller to let go. Every pull counts, whether
// it read the socket, took a queued sample or found nothing: a caller that polls without
// waiting gets the socket as one that waits does, instead of the background thread waking
// for each sample to queue it.
//
// Whether callers stopped pulling is looked at by the process's reclaim watch
// (reclaim_watch.hpp), which wakes the background thread once they did: while callers keep
// pulling, that thread sets no timer of its own for it. A stream whose reclaim time is too
// short for the watch's tick looks for itself.
//
// Between two pulls a caller leaves the socket parked: the next pull takes it back without
// the inlet's lock (take_parked), so that a pull whose sample is waiting passes the lock
// once. A parked socket is free for anyone who holds the lock too, and the background
// thread takes it as it would a free one.
//
// The state is the inlet's, guarded by the inlet's mutex: a method ending in _locked
// expects it held, the others take it (but take_parked and park_unlocked, which need not).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>

#include "inlet/inlet_clock.hpp"
#include "transport.hpp"

namespace navo::detail {

class data_socket_turns {
 public:
  // `changed` is notified whenever the socket is given up; `reader_wake` reaches a caller
  // blocked in a receive on the socket. The background thread leaves the socket to callers
  // that read it within the last `reclaim_after`.
  data_socket_turns(std::mutex& mutex, std::condition_variable& changed, reader_waker& reader_wake,
                    steady_clock::duration reclaim_after);

  // ---- callers -----------------------------------------------------------------------

  // Counts a caller as pulling while it lives, and as having pulled when it ends (while it
  // lives, that it pulls is what counts); made and destroyed under the lock.
  class pulling {
   public:
    explicit pulling(data_socket_turns& turns) : turns_(turns) { ++turns_.pullers_; }
    ~pulling() {
      turns_.caller_active(steady_clock::now());
      --turns_.pullers_;
    }
    pulling(const pulling&) = delete;
    pulling& operator=(const pulling&) = delete;

   private:
    data_socket_turns& turns_;
  };

  // Counts a pull that ended at `at` without a `pulling` (one that did not wait).
  void pulled_locked(steady_time at) noexcept { caller_active(at); }
  // Returns whether a caller waits in pull.
  bool callers_pull_locked() const noexcept { return pullers_.load() > 0; }
  // Returns whether the socket exists and nobody reads it or waits to: a caller may take it.
  bool free_locked() const noexcept {
    const owner now = owner_.load();
    return (now == owner::none || now == owner::parked) && open_ && !release_wanted_.load();
  }
  // Returns whether the background thread has the socket (it may sit in a long poll).
  bool background_has_it_locked() const noexcept { return owner_.load() == owner::background; }
  // Gives the free socket to the calling caller, who reads it without the lock; returns
  // false when a caller took it from its parking meanwhile.
  bool caller_takes_locked() noexcept;
  // Gives the socket up after a caller's read: parked when `park` (the stream is open and
  // the queue empty, so the next pull may read the socket first), free otherwise. `read_at`
  // is when it last received a message, if it did.
  void caller_returns_locked(std::optional<steady_time> read_at, bool park);
  // Leaves the socket free, no more parked: what it holds is no longer the next to pull
  // (the caller closed the stream).
  void unpark_locked() noexcept {
    owner parked = owner::parked;
    (void)owner_.compare_exchange_strong(parked, owner::none);
  }
  // Takes the parked socket without the lock; returns false when it is not parked.
  bool take_parked() noexcept;
  // Parks the socket again without the lock, after a take_parked() whose read received
  // nothing; the background thread, if it waits for the socket, is told.
  void park_unlocked();

  // ---- the background thread ---------------------------------------------------------

  // Takes the socket for a poll when it is free, and either `synced` is false (the sync
  // marker is the thread's to see: callers read only a synced stream) or no caller pulls,
  // pulled or read it lately. Otherwise returns false and sets `look_again` to the time after
  // which to ask again: when a caller was active lately but pulls no more, until the socket
  // falls back; without end where the reclaim watch looks instead.
  bool background_takes_locked(steady_time now, bool synced,
                               steady_clock::duration& look_again) noexcept;
  // Takes the socket, waiting for a reading caller to let go.
  void claim();
  // Gives the socket up; `open` says whether it exists now.
  void release(bool open);

  // ---- the reclaim watch, without the lock -------------------------------------------

  // Returns whether the reclaim watch looks for this stream's background thread.
  bool watched() const noexcept { return watched_; }
  // Returns when the background thread is next due to take the socket back, if it waits to:
  // once the callers' last pull is older than the reclaim time (a caller inside a pull defers
  // it by that time from now). Called from the watch's thread.
  std::optional<steady_time> reclaim_due(steady_time now) const noexcept;
  // The watch wakes the background thread: it waits no more until it leaves the socket again.
  bool take_reclaim_wait() noexcept { return awaiting_reclaim_.exchange(false); }

 private:
  enum class owner { none, background, caller, parked };

  std::mutex& mutex_;
  std::condition_variable& changed_;
  reader_waker& reader_wake_;
  void caller_active(steady_time at) noexcept;

  // Whether the reclaim watch looks, and the time after which the background thread takes
  // back a socket no caller pulled (the reclaim time, less the watch's tick when it looks,
  // since the watch may look a tick late).
  const bool watched_;
  const steady_clock::duration reclaim_after_;

  // Atomic for take_parked() and park_unlocked(); every other change is made under the lock.
  std::atomic<owner> owner_{owner::none};
  std::atomic<bool> release_wanted_{false};  // the background thread waits for the socket
  bool open_ = false;                        // the socket exists
  std::atomic<std::size_t> pullers_{0};      // callers inside pull(); changed under the lock
  // When a caller last pulled or received from it (steady clock ticks; changed under the lock,
  // read by the watch without it), and whether the background thread waits to take it back.
  static constexpr steady_clock::rep never = std::numeric_limits<steady_clock::rep>::min();
  std::atomic<steady_clock::rep> caller_active_at_{never};
  std::atomic<bool> awaiting_reclaim_{false};
};

}  // namespace navo::detail
