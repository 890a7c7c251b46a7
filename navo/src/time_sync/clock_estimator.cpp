#include "time_sync/clock_estimator.hpp"

#include <algorithm>
#include <limits>

namespace navo::detail {

void clock_estimator::add_burst(const std::vector<probe_result>& probes) {
  if (probes.empty()) return;
  bursts_.push_back(probes);
  while (bursts_.size() > window_bursts) bursts_.pop_front();
}

std::optional<clock_estimate> clock_estimator::estimate() const {
  if (bursts_.empty()) return std::nullopt;
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  double shortest = std::numeric_limits<double>::infinity();
  for (auto burst = bursts_.rbegin(); burst != bursts_.rend(); ++burst) {
    double burst_low = low, burst_high = high, burst_shortest = shortest;
    for (const probe_result& p : *burst) {
      burst_low = std::max(burst_low, p.correction - p.round_trip / 2.0);
      burst_high = std::min(burst_high, p.correction + p.round_trip / 2.0);
      burst_shortest = std::min(burst_shortest, p.round_trip);
    }
    // An older burst that disagrees with the newer ones (a clock that stepped, a drift
    // grown over the window) ends the window here; the newest burst always counts.
    if (burst_low > burst_high && burst != bursts_.rbegin()) break;
    low = burst_low;
    high = burst_high;
    shortest = burst_shortest;
  }
  clock_estimate e;
  e.correction = (low + high) / 2.0;
  e.uncertainty = std::max(0.0, (high - low) / 2.0);
  e.round_trip = shortest;
  return e;
}

}  // namespace navo::detail
