#include "outlet/outlet_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "context.hpp"
#include "navo/error.hpp"
#include "outlet/sample_sender.hpp"
#include "per_process.hpp"
#include "steady_time.hpp"
#include "transport.hpp"

namespace navo::detail {

namespace {

constexpr std::chrono::milliseconds tick_period = sample_sender::heartbeat_period;
constexpr int events_per_wait = 64;
// An event's data: the member's ticket above, the descriptor's index below; ticket 0 is the
// loop's waker.
constexpr int index_bits = 8;
constexpr std::size_t max_descriptors = (std::size_t{1} << index_bits) - 1;

std::uint64_t event_key(std::uint64_t ticket, std::size_t index) {
  return (ticket << index_bits) | index;
}

// The process's loop. Its thread starts with the first member and ends with the last: while
// it runs it holds a use of the process's context (for its waker), and the context is
// terminated at exit, flushing what the closed outlets still had to send, only once nothing
// uses it. Members are served under the state lock, so a member that leaves (taking it) is
// never touched afterwards; the descriptors are watched without it.
class outlet_loop {
 public:
  outlet_loop() = default;  // made once, by per_process()
  static outlet_loop& instance() { return per_process<outlet_loop>(); }

  std::uint64_t join(loop_member& member, const std::vector<int>& descriptors,
                     local_listeners* local) {
    if (descriptors.size() > max_descriptors) {
      throw std::invalid_argument("navo: an outlet watches at most 255 descriptors");
    }
    std::lock_guard<std::mutex> life(locks_.life);
    if (!running_) running_ = std::make_unique<running>(*this);
    int failure = 0;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(locks_.state);
      const std::uint64_t ticket = next_ticket_++;
      entry& e = members_[ticket];
      e.member = &member;
      e.descriptors = descriptors;
      e.local = (local != nullptr && !local->empty()) ? local : nullptr;
      for (std::size_t i = 0; i < descriptors.size() && failure == 0; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = event_key(ticket, i);
        if (::epoll_ctl(running_->epoll_fd, EPOLL_CTL_ADD, descriptors[i], &ev) != 0) {
          failure = errno;
        }
      }
      if (failure == 0) {
        if (e.local != nullptr) ++local_members_;
        fresh_.push_back(ticket);
        running_->wake.wake();
        return ticket;
      }
      unwatch(e);
      members_.erase(ticket);
      last = members_.empty();
      stop_ = last;
    }
    if (last) stop_thread();
    throw navo::error(std::string("navo: cannot watch an outlet's socket: ") +
                      std::strerror(failure));
  }

  void leave(std::uint64_t ticket) {
    std::lock_guard<std::mutex> life(locks_.life);
    {
      std::lock_guard<std::mutex> lock(locks_.state);
      const auto it = members_.find(ticket);
      if (it == members_.end()) return;
      unwatch(it->second);
      if (it->second.local != nullptr) {
        --local_members_;
        if (it->second.local->hidden()) --hidden_members_;
      }
      members_.erase(it);
      if (!members_.empty()) return;
      stop_ = true;
    }
    stop_thread();
  }

 private:
  friend outlet_loop& per_process<outlet_loop>();  // calls the fork handlers below

  struct entry {
    loop_member* member = nullptr;
    std::vector<int> descriptors;
    local_listeners* local = nullptr;
  };

  // What exists while the thread runs.
  struct running {
    explicit running(outlet_loop& loop) : wake(use), epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
      if (epoll_fd < 0) {
        throw navo::error(std::string("navo: cannot start the outlets' thread: ") +
                          std::strerror(errno));
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = event_key(0, 0);
      const int waker_fd = wake.receiver().get(zmq::sockopt::fd);
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, waker_fd, &ev) != 0) {
        const int err = errno;
        ::close(epoll_fd);
        throw navo::error(std::string("navo: cannot start the outlets' thread: ") +
                          std::strerror(err));
      }
      thread = std::thread([&loop, this] { loop.run(*this); });
    }
    ~running() { ::close(epoll_fd); }
    running(const running&) = delete;
    running& operator=(const running&) = delete;

    context_use use;
    waker wake;
    int epoll_fd;
    std::thread thread;
  };

  void before_fork() { locks_.before_fork(); }
  void after_fork() { locks_.after_fork(); }
  void in_child() {
    // The parent's thread, waker and members are not this process's: forgotten untouched.
    // Its epoll instance lives on in the parent; the child's descriptor of it is closed.
    if (running_) {
      ::close(running_->epoll_fd);
      (void)running_.release();
    }
    members_.clear();
    fresh_.clear();
    local_members_ = 0;
    hidden_members_ = 0;
    stop_ = false;
    after_fork();
  }

  // Ends the thread, which stop_ asks to end; locks_.life is held.
  void stop_thread() {
    running_->wake.wake();
    running_->thread.join();
    running_.reset();
    stop_ = false;
  }

  // Stops watching an entry's descriptors; one already closed is no longer watched anyway.
  void unwatch(const entry& e) {
    for (int fd : e.descriptors) (void)::epoll_ctl(running_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }

  template <typename F>
  static void guarded(F&& call) noexcept {
    try {
      call();
    } catch (const std::exception& e) {
      report_background_error("outlet", e);
    } catch (...) {
      report_background_error("outlet", std::runtime_error("unknown exception"));
    }
  }

  void run(running& r) noexcept {
    std::array<epoll_event, events_per_wait> events{};
    steady_time next_tick = steady_clock::now() + tick_period;
    for (;;) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(next_tick - steady_clock::now(), steady_clock::duration::zero()));
      const int n =
          ::epoll_wait(r.epoll_fd, events.data(), events_per_wait, static_cast<int>(wait.count()));
      std::lock_guard<std::mutex> lock(locks_.state);
      if (stop_) return;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
        const std::uint64_t ticket = key >> index_bits;
        if (ticket == 0) {
          guarded([&] { r.wake.drain(); });
          continue;
        }
        // A member that left since the wait began is gone from members_.
        const auto it = members_.find(ticket);
        if (it == members_.end()) continue;
        loop_member& member = *it->second.member;
        guarded([&] { member.on_readable(key & max_descriptors); });
      }
      for (std::uint64_t ticket : fresh_) {
        const auto it = members_.find(ticket);
        if (it == members_.end()) continue;
        for (std::size_t i = 0; i < it->second.descriptors.size(); ++i) {
          guarded([&] { it->second.member->on_readable(i); });
        }
      }
      fresh_.clear();
      keep_headroom();
      const steady_time now = steady_clock::now();
      if (now >= next_tick) {
        for (auto& member : members_) {
          loop_member& ticked = *member.second.member;
          guarded([&] { ticked.on_tick(); });
        }
        // One tick for all members, on its own schedule; a late one is not made up for.
        next_tick += tick_period;
        if (next_tick <= now) next_tick = now + tick_period;
      }
    }
  }

  // Hides every member's local sockets when descriptors run short, shows them again when
  // the room is back: one look for the whole process, and a walk of the members only when
  // their sockets are to change.
  void keep_headroom() noexcept {
    const bool some_shown = hidden_members_ < local_members_;
    const bool some_hidden = hidden_members_ > 0;
    const std::optional<bool> show = headroom_.verdict(some_shown, some_hidden);
    if (!show) return;
    hidden_members_ = 0;
    for (auto& [ticket, e] : members_) {
      if (e.local == nullptr) continue;
      e.local->show(*show);
      if (e.local->hidden()) ++hidden_members_;
    }
  }

  process_locks locks_;  // life: the thread's start and stop; state: the rest
  std::unordered_map<std::uint64_t, entry> members_;  // by ticket
  std::vector<std::uint64_t> fresh_;                  // joined since the loop last looked
  std::uint64_t next_ticket_ = 1;
  std::size_t local_members_ = 0;   // members with local sockets
  std::size_t hidden_members_ = 0;  // of them, those whose sockets are hidden
  local_headroom headroom_;
  bool stop_ = false;
  std::unique_ptr<running> running_;  // while any member is in; never the parent's after fork
};

}  // namespace

loop_membership::loop_membership(loop_member& member, const std::vector<int>& descriptors,
                                 local_listeners* local)
    : ticket_(outlet_loop::instance().join(member, descriptors, local)) {}

loop_membership::~loop_membership() {
  outlet_loop::instance().leave(ticket_);
}

}  // namespace navo::detail
