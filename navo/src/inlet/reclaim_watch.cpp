#include "inlet/reclaim_watch.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "inlet/data_socket_turns.hpp"
#include "per_process.hpp"
#include "transport.hpp"

namespace navo::detail {

namespace {

struct watched_inlet {
  data_socket_turns* turns;
  waker* wake;
};

// The process's watch. Its thread runs while any inlet is watched; it sleeps until the
// earliest time an inlet could be due, but at least a tick, so that inlets due at nearby
// times are woken together.
class watch_thread {
 public:
  watch_thread() = default;  // made once, by per_process()
  static watch_thread& instance() { return per_process<watch_thread>(); }

  std::uint64_t join(const watched_inlet& inlet) {
    std::lock_guard<std::mutex> life(locks_.life);
    std::lock_guard<std::mutex> lock(locks_.state);
    const std::uint64_t ticket = next_ticket_++;
    inlets_.emplace(ticket, inlet);
    thread_.start_locked([this] { run(); });
    return ticket;
  }

  void leave(std::uint64_t ticket) {
    std::lock_guard<std::mutex> life(locks_.life);
    std::unique_lock<std::mutex> lock(locks_.state);
    inlets_.erase(ticket);
    if (inlets_.empty()) thread_.stop(lock);
  }

  void nudge() {
    {
      std::lock_guard<std::mutex> lock(locks_.state);
      nudged_ = true;
    }
    thread_.condition().notify_all();
  }

 private:
  friend watch_thread& per_process<watch_thread>();  // calls the fork handlers below

  void before_fork() { locks_.before_fork(); }
  void after_fork() { locks_.after_fork(); }
  void in_child() {
    thread_.in_child();
    inlets_.clear();
    nudged_ = false;
    after_fork();
  }

  void run() {
    std::unique_lock<std::mutex> lock(locks_.state);
    steady_time last_look = steady_clock::now();
    while (!thread_.stopping()) {
      const steady_time now = steady_clock::now();
      std::optional<steady_time> next;
      for (auto& [ticket, inlet] : inlets_) {
        const std::optional<steady_time> due = inlet.turns->reclaim_due(now);
        if (!due) continue;
        if (*due <= now) {
          if (inlet.turns->take_reclaim_wait()) inlet.wake->wake();
          continue;
        }
        next = next ? std::min(*next, *due) : *due;
      }
      last_look = now;
      nudged_ = false;
      const auto woken = [this] { return thread_.stopping() || nudged_; };
      if (!next) {
        thread_.condition().wait(lock, woken);
      } else {
        thread_.condition().wait_until(lock, std::max(*next, last_look + reclaim_tick), woken);
      }
    }
  }

  process_locks locks_;  // life: the thread's start and stop; state: the rest
  users_thread thread_;  // while any inlet is watched
  std::map<std::uint64_t, watched_inlet> inlets_;  // by ticket
  std::uint64_t next_ticket_ = 1;
  bool nudged_ = false;
};

}  // namespace

reclaim_watch::reclaim_watch(data_socket_turns& turns, waker& wake) {
  if (turns.watched()) ticket_ = watch_thread::instance().join({&turns, &wake});
}

reclaim_watch::~reclaim_watch() {
  if (ticket_ != 0) watch_thread::instance().leave(ticket_);
}

void reclaim_watch_nudge() noexcept {
  try {
    watch_thread::instance().nudge();
  } catch (...) {
    // Only a lock that cannot be taken throws here; the next look finds the inlet all the same.
  }
}

}  // namespace navo::detail
