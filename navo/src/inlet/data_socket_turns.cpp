/*
 * Passes one data socket between the background thread and pulling callers by moving an atomic
 * owner value through compare-and-exchange. A caller takes a free or parked socket, reads, then
 * returns or parks it. The background thread takes it softly for a poll, or insistently through
 * claim(), which is later paired with release(). The time of the last pull, shared by both sides,
 * decides when the callers count as gone.
 */
#include "inlet/data_socket_turns.hpp"

#include <algorithm>
#include <chrono>

#include "inlet/reclaim_watch.hpp"

namespace navo::detail {

// A reclaim time of five ticks is watched with a threshold of four; one of 1.5 ticks is unwatched
// and kept whole. watched_ must stay declared before reclaim_after_, whose initializer reads it.
data_socket_turns::data_socket_turns(std::mutex& mutex, std::condition_variable& changed,
                                     reader_waker& reader_wake,
                                     steady_clock::duration reclaim_after)
    : mutex_(mutex),
      changed_(changed),
      reader_wake_(reader_wake),
      watched_(reclaim_after >= 2 * reclaim_tick),
      reclaim_after_(watched_ ? reclaim_after - reclaim_tick : reclaim_after) {}

// The time only moves forward, so an older read reported late cannot hasten the reclaim.
void data_socket_turns::caller_active(steady_time at) noexcept {
  const steady_clock::rep ticks = at.time_since_epoch().count();
  if (ticks > caller_active_at_.load()) caller_active_at_.store(ticks);
}

std::optional<steady_time> data_socket_turns::reclaim_due(steady_time now) const noexcept {
  if (!awaiting_reclaim_.load()) return std::nullopt;
  if (pullers_.load() > 0) return now + reclaim_after_;
  return steady_time(steady_clock::duration(caller_active_at_.load())) + reclaim_after_;
}

// Retries because a weak exchange may fail spuriously, and take_parked() may win without the lock.
bool data_socket_turns::caller_takes_locked() noexcept {
  owner was = owner_.load();
  while (was == owner::none || was == owner::parked) {
    if (owner_.compare_exchange_weak(was, owner::caller)) return true;
  }
  return false;
}

void data_socket_turns::caller_returns_locked(std::optional<steady_time> read_at, bool park) {
  owner_.store(park && open_ && !release_wanted_.load() ? owner::parked : owner::none);
  if (read_at) caller_active(*read_at);
  changed_.notify_all();
}

bool data_socket_turns::take_parked() noexcept {
  owner parked = owner::parked;
  return owner_.compare_exchange_strong(parked, owner::caller);
}

void data_socket_turns::park_unlocked() {
  owner_.store(owner::parked);
  // Stored before release_wanted_ is read, and claim() stores that before it reads the
  // owner (both sequentially consistent): either claim() sees the socket parked, or this
  // sees claim() waiting and wakes it.
  if (release_wanted_.load()) {
    // claim() holds this mutex from its look at the owner until it waits, so the notification
    // cannot fall between the two.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

bool data_socket_turns::background_takes_locked(steady_time now, bool synced,
                                                steady_clock::duration& look_again) noexcept {
  const steady_clock::rep active = caller_active_at_.load();
  // Subtracting the `never` value, the smallest tick count, would overflow.
  const steady_clock::duration since_read = active == never
                                                ? steady_clock::duration::max()
                                                : now - steady_time(steady_clock::duration(active));
  const bool left = pullers_.load() == 0 && since_read >= reclaim_after_;
  if (!synced || left) {
    owner was = owner_.load();
    while (was == owner::none || was == owner::parked) {
      if (owner_.compare_exchange_weak(was, owner::background)) {
        awaiting_reclaim_.store(false);
        return true;
      }
    }
  }
  if (watched_) {
    // The watch wakes this thread once the callers stopped; told when it starts to wait.
    look_again = steady_clock::duration::max();
    if (!awaiting_reclaim_.exchange(true)) reclaim_watch_nudge();
    return false;
  }
  // With a reclaim time of 500 ms and a last pull 200 ms ago, this asks again in 300 ms.
  look_again = pullers_.load() == 0 && since_read < reclaim_after_ ? reclaim_after_ - since_read
                                                                   : reclaim_after_;
  return false;
}

void data_socket_turns::claim() {
  std::unique_lock<std::mutex> lock(mutex_);
  // From here free_locked() is false and returning callers no longer park.
  release_wanted_.store(true);
  for (;;) {
    owner was = owner_.load();
    if (was == owner::caller) {
      reader_wake_.wake();
      // Asked again after a while: a wake-up sent before the socket's subscription reached
      // the waker would be lost.
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    // Fails when take_parked() got in first; the loop then wakes that caller.
    if (owner_.compare_exchange_strong(was, owner::background)) break;
  }
  release_wanted_.store(false);
}

void data_socket_turns::release(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_.store(owner::none);
  open_ = open;
  // Without a socket there is nothing to take back, so reclaim_due() reports nothing.
  if (!open) awaiting_reclaim_.store(false);
  changed_.notify_all();
}

}  // namespace navo::detail
