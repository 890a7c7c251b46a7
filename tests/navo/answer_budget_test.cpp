// How many bytes of answers an outlet sends: a shared bucket, and a share for each asker off
// this host.

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "discovery_fixtures.hpp"

namespace {

using namespace discovery_fixtures;

TEST(answer_budget, bounds_the_bytes_for_all_askers_and_for_each_one_off_this_host) {
  // The shared burst holds two full per-asker shares, so one asker off this host can't empty it
  // alone.
  answer_limits limits;
  limits.bytes_per_second = 100;
  limits.burst_bytes = 1000;
  limits.per_asker_bytes_per_second = 10;
  limits.per_asker_burst_bytes = 500;
  const auto start = answer_budget::clock::now();
  // Time is passed in as seconds after start, so the steps span 200 seconds without sleeping.
  const auto at = [start](double seconds) {
    return start + std::chrono::duration_cast<answer_budget::clock::duration>(
                       std::chrono::duration<double>(seconds));
  };
  const std::uint32_t here = loopback_address;
  const std::uint32_t a = 0x0A000001u;  // 10.0.0.1
  const std::uint32_t b = 0x0A000002u;  // 10.0.0.2
  answer_budget budget(limits, start);
  struct step {
    double at;
    std::uint32_t to;
    std::size_t bytes;
    bool answered;
    const char* why;
  };
  // Order matters, since each step draws on what earlier ones left. At time 0 the shared 1000
  // falls by 400, 100, 400 and 100 to nothing; had the refused 200 been charged to it, b's 400
  // would fail.
  const step steps[] = {
      {0, a, 400, true, "a's share starts full"},
      {0, a, 200, false, "a's share holds 100 more, not 200"},
      {0, a, 100, true, "a refused takes nothing: 100 are still there"},
      {0, b, 400, true, "b has a share of its own"},
      {0, here, 100, true, "this host draws on the shared bucket alone"},
      {0, here, 1, false, "the shared bucket is spent"},
      {1, here, 100, true, "it refills at its rate"},
      {1, here, 1, false, "and no faster"},
      {100, here, 1000, true, "a long pause refills it to its burst"},
      {100, here, 1, false, "and never beyond"},
      {200, a, 501, false, "no answer larger than a share's burst goes to one asker"},
      {200, a, 500, true, "a's share refilled to its burst"},
  };
  // One budget serves all steps, and their times must not run backwards. By 200 a's empty share
  // has earned 10 * 200 = 2000 bytes, capped at 500.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(budget.take(s.to, s.bytes, at(s.at)), s.answered);
  }
}

}  // namespace
