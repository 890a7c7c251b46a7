/*
 * Moves the socket between callers and the background thread under one mutex. Each side takes it
 * from the unowned state, while claim() first raises release_wanted_, which keeps new callers out.
 * Every hand-back notifies changed_.
 */
#include "data_socket_turns.hpp"

#include <algorithm>
#include <chrono>

namespace navo::detail {

void data_socket_turns::caller_returns_locked(double read_at) {
  owner_ = owner::none;
  // A read that received nothing passes an older time, which must not move the last receive back.
  caller_read_at_ = std::max(caller_read_at_, read_at);
  changed_.notify_all();
}

bool data_socket_turns::background_takes_locked(double now, bool synced,
                                                double& look_again) noexcept {
  const double since_read = now - caller_read_at_;
  if (owner_ == owner::none && (!synced || (pullers_ == 0 && since_read >= reclaim_after_))) {
    owner_ = owner::background;
    return true;
  }
  // With reclaim_after_ at 0.5 and a read 0.2 seconds ago, this gives 0.3.
  look_again =
      pullers_ == 0 && since_read < reclaim_after_ ? reclaim_after_ - since_read : reclaim_after_;
  return false;
}

void data_socket_turns::claim() {
  std::unique_lock<std::mutex> lock(mutex_);
  release_wanted_ = true;
  while (owner_ == owner::caller) {
    reader_wake_.wake();
    // Asked again after a while: a wake-up sent before the socket's subscription reached
    // the waker would be lost.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  owner_ = owner::background;
  release_wanted_ = false;
}

void data_socket_turns::release(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = owner::none;
  open_ = open;
  changed_.notify_all();
}

}  // namespace navo::detail
