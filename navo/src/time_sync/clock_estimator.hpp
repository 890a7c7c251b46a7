#pragma once

// The offset between an outlet's clock and ours, from the probes of several bursts.
//
// Each probe bounds the offset: the outlet's clock read t1 no earlier than our t0 plus
// nothing, and t2 no later than our t3, so the correction lies within half the probe's
// round trip of its own value. Intersecting those intervals over many probes keeps, in
// effect, the fastest trip out and the fastest trip back, even when they belong to
// different probes; its midpoint is the estimate and its half width the uncertainty. The
// newest bursts are used as far back as they agree (a window of bursts), so one burst
// whose trips were all slow moves the estimate little, and an old one slides out smoothly.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "time_sync/time_probe.hpp"

namespace navo::detail {

// The correction to add to the outlet's time stamps, with its quality, in seconds.
struct clock_estimate {
  double correction = 0.0;
  double round_trip = 0.0;   // the shortest round trip among the probes used
  double uncertainty = 0.0;  // the correction is within this of the truth, if trips take no
                             // less than zero time each way
};

class clock_estimator {
 public:
  static constexpr std::size_t window_bursts = 12;

  // Adds one burst's answered probes; an empty burst changes nothing.
  void add_burst(const std::vector<probe_result>& probes);
  // Returns the estimate, or nothing before the first answered probe.
  std::optional<clock_estimate> estimate() const;

 private:
  std::deque<std::vector<probe_result>> bursts_;  // newest last
};

}  // namespace navo::detail
