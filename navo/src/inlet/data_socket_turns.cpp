#include "inlet/data_socket_turns.hpp"

#include <algorithm>
#include <chrono>

namespace navo::detail {

bool data_socket_turns::caller_takes_locked() noexcept {
  owner was = owner_.load();
  while (was == owner::none || was == owner::parked) {
    if (owner_.compare_exchange_weak(was, owner::caller)) return true;
  }
  return false;
}

void data_socket_turns::caller_returns_locked(std::optional<steady_time> read_at, bool park) {
  owner_.store(park && open_ && !release_wanted_.load() ? owner::parked : owner::none);
  if (read_at) {
    caller_active_at_ = caller_active_at_ ? std::max(*caller_active_at_, *read_at) : *read_at;
  }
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
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

bool data_socket_turns::background_takes_locked(steady_time now, bool synced,
                                                steady_clock::duration& look_again) noexcept {
  const steady_clock::duration since_read =
      caller_active_at_ ? now - *caller_active_at_ : steady_clock::duration::max();
  const bool left = pullers_ == 0 && since_read >= reclaim_after_;
  if (!synced || left) {
    owner was = owner_.load();
    while (was == owner::none || was == owner::parked) {
      if (owner_.compare_exchange_weak(was, owner::background)) return true;
    }
  }
  look_again =
      pullers_ == 0 && since_read < reclaim_after_ ? reclaim_after_ - since_read : reclaim_after_;
  return false;
}

void data_socket_turns::claim() {
  std::unique_lock<std::mutex> lock(mutex_);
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
    if (owner_.compare_exchange_strong(was, owner::background)) break;
  }
  release_wanted_.store(false);
}

void data_socket_turns::release(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_.store(owner::none);
  open_ = open;
  changed_.notify_all();
}

}  // namespace navo::detail
