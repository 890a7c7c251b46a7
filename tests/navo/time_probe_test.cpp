#include <gtest/gtest.h>

#include "time_sync/time_probe.hpp"

namespace {

TEST(time_probe, symmetric_trip_gives_the_exact_offset) {
  // Outlet clock 100 s ahead, 2 ms each way, 1 ms spent in the outlet.
  const navo::detail::probe_result r = navo::detail::evaluate_probe(10.0, 110.002, 110.003, 10.005);
  EXPECT_NEAR(r.round_trip, 0.004, 1e-9);
  EXPECT_NEAR(r.correction, -100.0, 1e-9);
}

TEST(time_probe, burst_keeps_the_least_delayed_answer) {
  navo::detail::time_probe probe;
  double now = 0.0;
  const double delays[] = {0.050, 0.002, 0.030};  // outbound delay; return leg 1 ms
  for (double d : delays) {
    ASSERT_TRUE(probe.due(now));
    probe.sent(now);
    EXPECT_FALSE(probe.due(now));
    probe.answered(now, now + 5.0 + d, now + 5.0 + d, now + d + 0.001);
    now += 0.1;
  }
  // The remaining probes time out unanswered.
  while (!probe.done(now)) {
    if (probe.due(now)) probe.sent(now);
    now += navo::detail::time_probe::probe_timeout;
  }
  ASSERT_TRUE(probe.best_correction().has_value());
  EXPECT_NEAR(*probe.best_correction(), -5.0 - (0.002 - 0.001) / 2, 1e-9);
}

TEST(time_probe, stale_answers_are_ignored_and_no_answer_gives_no_estimate) {
  navo::detail::time_probe probe;
  probe.sent(1.0);
  probe.answered(0.5, 2.0, 2.0, 1.1);  // answers a probe we did not send
  EXPECT_FALSE(probe.due(1.2));
  EXPECT_FALSE(probe.best_correction().has_value());
}

}  // namespace
