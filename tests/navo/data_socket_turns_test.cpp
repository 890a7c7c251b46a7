#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "context.hpp"
#include "inlet/data_socket_turns.hpp"
#include "inlet/reclaim_watch.hpp"
#include "transport.hpp"

namespace {

using navo::detail::data_socket_turns;
using navo::detail::steady_clock;
using navo::detail::steady_time;

// Watched by the process's reclaim watch, which may look a tick late: the background thread
// takes the socket back a tick early.
constexpr std::chrono::milliseconds reclaim_after{500};
constexpr auto takes_back_after = reclaim_after - navo::detail::reclaim_tick;

// Whether the background thread takes the open, free socket at `later` after a caller's
// pull (if any) ended, and whether it is left to a caller inside pull.
struct turns_fixture {
  explicit turns_fixture(steady_clock::duration reclaim = reclaim_after)
      : turns{mutex, changed, reader_wake, reclaim} {
    turns.release(true);
  }
  navo::detail::context_use context;
  navo::detail::reader_waker reader_wake{context};
  std::mutex mutex;
  std::condition_variable changed;
  data_socket_turns turns;

  bool background_takes(steady_clock::duration later, bool synced) {
    std::lock_guard<std::mutex> lock(mutex);
    steady_clock::duration look_again{};
    const bool taken =
        turns.background_takes_locked(steady_clock::now() + later, synced, look_again);
    // The watch looks instead of a timer of the thread's own.
    if (!taken) {
      EXPECT_EQ(look_again, steady_clock::duration::max());
    }
    return taken;
  }
  enum class pulled { never, waiting, without_waiting };
  void pull_finding_nothing(pulled how) {
    std::lock_guard<std::mutex> lock(mutex);
    if (how == pulled::waiting) {
      const data_socket_turns::pulling pulling(turns);
    } else if (how == pulled::without_waiting) {
      turns.pulled_locked(steady_clock::now());
    }
  }
};

TEST(data_socket_turns, a_caller_that_keeps_pulling_keeps_the_socket_even_when_nothing_came) {
  using pulled = turns_fixture::pulled;
  struct case_t {
    const char* what;
    pulled how;
    steady_clock::duration later;
    bool synced;
    bool taken;
  };
  const case_t cases[] = {
      {"nobody ever pulled", pulled::never, {}, true, true},
      // A pull that took a queued sample or found nothing still counts: otherwise the
      // background thread queues every sample of a caller that polls without waiting.
      {"a caller pulled just now", pulled::waiting, {}, true, false},
      {"a caller polled just now, without waiting", pulled::without_waiting, {}, true, false},
      {"a caller pulled a little less than the reclaim time ago", pulled::waiting,
       takes_back_after - std::chrono::milliseconds(20), true, false},
      {"a caller polled a little less than the reclaim time ago", pulled::without_waiting,
       takes_back_after - std::chrono::milliseconds(20), true, false},
      {"a caller pulled longer ago than the reclaim time", pulled::waiting, reclaim_after, true,
       true},
      {"not synced: the marker is the background's to read", pulled::waiting, {}, false, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    turns_fixture f;
    f.pull_finding_nothing(c.how);
    EXPECT_EQ(f.background_takes(c.later, c.synced), c.taken);
  }
}

TEST(data_socket_turns, the_watch_is_told_when_the_socket_falls_due_and_wakes_the_thread_once) {
  turns_fixture f;
  f.pull_finding_nothing(turns_fixture::pulled::waiting);
  const steady_time now = steady_clock::now();
  EXPECT_FALSE(f.turns.reclaim_due(now)) << "nothing waits before the thread looked";
  ASSERT_FALSE(f.background_takes({}, true));
  const std::optional<steady_time> due = f.turns.reclaim_due(now);
  ASSERT_TRUE(due);
  EXPECT_GT(*due, now);
  EXPECT_LE(*due, now + takes_back_after);
  EXPECT_TRUE(f.turns.take_reclaim_wait());
  EXPECT_FALSE(f.turns.take_reclaim_wait()) << "woken once, not on every look";
  EXPECT_FALSE(f.turns.reclaim_due(now));
}

TEST(data_socket_turns, a_short_reclaim_time_is_looked_at_by_the_thread_itself) {
  turns_fixture f(std::chrono::milliseconds(150));
  EXPECT_FALSE(f.turns.watched());
  f.pull_finding_nothing(turns_fixture::pulled::waiting);
  std::lock_guard<std::mutex> lock(f.mutex);
  steady_clock::duration look_again{};
  EXPECT_FALSE(f.turns.background_takes_locked(steady_clock::now(), true, look_again));
  EXPECT_GT(look_again, steady_clock::duration::zero());
  EXPECT_LE(look_again, steady_clock::duration(std::chrono::milliseconds(150)));
  EXPECT_FALSE(f.turns.reclaim_due(steady_clock::now()));
}

TEST(data_socket_turns, a_caller_inside_pull_is_never_overtaken_on_a_synced_stream) {
  turns_fixture f;
  std::unique_lock<std::mutex> lock(f.mutex);
  const data_socket_turns::pulling pulling(f.turns);
  steady_clock::duration look_again{};
  EXPECT_FALSE(
      f.turns.background_takes_locked(steady_clock::now() + reclaim_after * 4, true, look_again));
}

}  // namespace
