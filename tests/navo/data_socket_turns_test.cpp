#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "context.hpp"
#include "inlet/data_socket_turns.hpp"
#include "transport.hpp"

namespace {

using navo::detail::data_socket_turns;
using navo::detail::steady_clock;

constexpr std::chrono::milliseconds reclaim_after{500};

// Whether the background thread takes the open, free socket at `later` after a caller's
// pull (if any) ended, and whether it is left to a caller inside pull.
struct turns_fixture {
  navo::detail::context_use context;
  navo::detail::reader_waker reader_wake{context};
  std::mutex mutex;
  std::condition_variable changed;
  data_socket_turns turns{mutex, changed, reader_wake, reclaim_after};

  turns_fixture() { turns.release(true); }

  bool background_takes(steady_clock::duration later, bool synced) {
    std::lock_guard<std::mutex> lock(mutex);
    steady_clock::duration look_again{};
    const bool taken =
        turns.background_takes_locked(steady_clock::now() + later, synced, look_again);
    if (!taken) {
      EXPECT_LE(look_again, steady_clock::duration(reclaim_after));
    }
    return taken;
  }
  void pull_finding_nothing() {
    std::lock_guard<std::mutex> lock(mutex);
    const data_socket_turns::pulling pulling(turns);
  }
};

TEST(data_socket_turns, a_caller_that_keeps_pulling_keeps_the_socket_even_when_nothing_came) {
  struct case_t {
    const char* what;
    bool pulled;
    steady_clock::duration later;
    bool synced;
    bool taken;
  };
  const case_t cases[] = {
      {"nobody ever pulled", false, {}, true, true},
      // A pull that took a queued sample or found nothing still counts: otherwise the
      // background thread queues every sample of a caller that polls without waiting.
      {"a caller pulled just now", true, {}, true, false},
      {"a caller pulled longer ago than the reclaim time", true, reclaim_after * 2, true, true},
      {"not synced: the marker is the background's to read", true, {}, false, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    turns_fixture f;
    if (c.pulled) f.pull_finding_nothing();
    EXPECT_EQ(f.background_takes(c.later, c.synced), c.taken);
  }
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
