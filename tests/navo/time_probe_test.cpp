#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "time_sync/clock_estimator.hpp"
#include "time_sync/probe_schedule.hpp"
#include "time_sync/time_probe.hpp"

namespace {

using navo::detail::local_seconds;
using navo::detail::steady_time;

// Returns the instant local_clock() tells as `seconds`.
steady_time at(double seconds) {
  return steady_time(navo::detail::steady_duration(seconds));
}

TEST(time_probe, symmetric_trip_gives_the_exact_offset) {
  // Outlet clock 100 s ahead, 2 ms each way, 1 ms spent in the outlet.
  const navo::detail::probe_result r = navo::detail::evaluate_probe(10.0, 110.002, 110.003, 10.005);
  EXPECT_NEAR(r.round_trip, 0.004, 1e-9);
  EXPECT_NEAR(r.correction, -100.0, 1e-9);
}

TEST(time_probe, burst_keeps_the_least_delayed_answer) {
  navo::detail::time_probe probe;
  steady_time now = at(0.0);
  const double delays[] = {0.050, 0.002, 0.030};  // outbound delay; return leg 1 ms
  for (double d : delays) {
    ASSERT_TRUE(probe.due(now));
    probe.sent(now);
    EXPECT_FALSE(probe.due(now));
    const double t0 = local_seconds(now);
    probe.answered(t0, t0 + 5.0 + d, t0 + 5.0 + d, t0 + d + 0.001);
    now += std::chrono::milliseconds(100);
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
  probe.sent(at(1.0));
  probe.answered(0.5, 2.0, 2.0, 1.1);  // answers a probe we did not send
  EXPECT_FALSE(probe.due(at(1.2)));
  EXPECT_FALSE(probe.best_correction().has_value());
}

// Bursts of 8 probes over a link of 5 ms +- 2 ms each way, drawn independently, against an
// outlet whose clock reads `ahead` seconds ahead of ours.
std::vector<navo::detail::probe_result> jittered_burst(std::mt19937& rng, double ahead) {
  std::uniform_real_distribution<double> leg(0.003, 0.007);
  std::vector<navo::detail::probe_result> burst;
  for (int i = 0; i < 8; ++i) {
    const double t0 = 1000.0 + i;
    const double t1 = t0 + leg(rng) + ahead;
    const double t2 = t1 + 0.0001;
    const double t3 = t2 - ahead + leg(rng);
    burst.push_back(navo::detail::evaluate_probe(t0, t1, t2, t3));
  }
  return burst;
}

TEST(clock_estimator, under_jitter_stays_within_a_tenth_of_the_delay_and_moves_smoothly) {
  const double truth = -12.5;  // the correction: the outlet is 12.5 s ahead
  for (unsigned seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    navo::detail::clock_estimator estimator;
    EXPECT_FALSE(estimator.estimate().has_value());
    double previous = 0.0;
    for (int burst = 0; burst < 30; ++burst) {
      estimator.add_burst(jittered_burst(rng, -truth));
      const navo::detail::clock_estimate e = estimator.estimate().value();
      // The stated uncertainty always holds, and the trip is never shorter than 6 ms.
      ASSERT_LE(std::fabs(e.correction - truth), e.uncertainty + 1e-12);
      ASSERT_GE(e.round_trip, 0.006);
      // From the third burst on: within 0.5 ms (a tenth of the one-way delay), and no
      // refresh moves it by more than that.
      if (burst >= 2) {
        EXPECT_LT(std::fabs(e.correction - truth), 0.0005) << "burst " << burst;
        EXPECT_LT(std::fabs(e.correction - previous), 0.0005) << "burst " << burst;
      }
      previous = e.correction;
    }
  }
}

TEST(clock_estimator, follows_a_clock_that_stepped_at_the_next_burst) {
  std::mt19937 rng(7);
  navo::detail::clock_estimator estimator;
  for (int burst = 0; burst < 5; ++burst) estimator.add_burst(jittered_burst(rng, 2.0));
  EXPECT_NEAR(estimator.estimate()->correction, -2.0, 0.002);
  // The outlet's clock stepped 1 s: the old bursts disagree with the new one and are dropped.
  estimator.add_burst(jittered_burst(rng, 3.0));
  EXPECT_NEAR(estimator.estimate()->correction, -3.0, 0.002);
  estimator.add_burst({});  // a burst with no answer changes nothing
  EXPECT_NEAR(estimator.estimate()->correction, -3.0, 0.002);
}

// Runs one burst from `now` against an outlet whose clock is `ahead` seconds ahead, with
// trips of 1 ms each way; returns the estimate it ends with.
std::optional<navo::detail::clock_estimate> run_burst(navo::detail::probe_schedule& s,
                                                      steady_time& now, double ahead) {
  for (int sent = 0; sent < navo::detail::time_probe::probes_per_burst; ++sent) {
    EXPECT_TRUE(s.due(now));
    s.sent(now);
    const double t0 = local_seconds(now);
    s.answered(t0, t0 + ahead + 0.001, t0 + ahead + 0.001, t0 + 0.002);
    now += std::chrono::milliseconds(2);
  }
  return s.finish(now);
}

TEST(probe_schedule, a_burst_starts_at_once_then_each_refresh_and_a_new_outlet_at_once_again) {
  navo::detail::probe_schedule s;
  steady_time now = at(100.0);
  const std::optional<navo::detail::clock_estimate> first = run_burst(s, now, 5.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_NEAR(first->correction, -5.0, 1e-9);
  EXPECT_FALSE(s.finish(now).has_value());  // no burst runs
  EXPECT_FALSE(s.due(now));
  EXPECT_EQ(s.wait(now), at(100.0) + navo::detail::probe_schedule::refresh_interval - now);
  EXPECT_TRUE(s.due(at(100.0) + navo::detail::probe_schedule::refresh_interval));
  s.drop_burst();  // the connection it asked over went

  // Another outlet, its clock half a millisecond from the old one's: close enough that the
  // two would be averaged if the old probes were kept.
  s.follow_new_outlet();
  const std::optional<navo::detail::clock_estimate> other = run_burst(s, now, 5.0005);
  ASSERT_TRUE(other.has_value());
  EXPECT_NEAR(other->correction, -5.0005, 1e-9);
}

}  // namespace
