/*
 * Runs one burst of probes at a time: due() opens it and sets the next start, answered() feeds it,
 * and finish() moves its results into the estimator and closes it.
 */
#include "time_sync/probe_schedule.hpp"

#include <algorithm>

namespace navo::detail {

bool probe_schedule::due(steady_time now) {
  if (!probe_ && (!next_burst_ || now >= *next_burst_)) {
    probe_.emplace();
    next_burst_ = now + refresh_interval;
  }
  return probe_ && probe_->due(now);
}

steady_clock::duration probe_schedule::wait(steady_time now) const {
  if (probe_) return probe_->wait(now);
  if (!next_burst_) return steady_clock::duration::zero();
  return std::max(steady_clock::duration::zero(), *next_burst_ - now);
}

void probe_schedule::answered(double t0, double t1, double t2, double t3) {
  if (probe_) probe_->answered(t0, t1, t2, t3);
}

std::optional<clock_estimate> probe_schedule::finish(steady_time now) {
  if (!probe_ || !probe_->done(now)) return std::nullopt;
  estimator_.add_burst(probe_->results());
  // Closing the burst hands its estimate out once and lets due() open the next.
  probe_.reset();
  return estimator_.estimate();
}

void probe_schedule::follow_new_outlet() {
  estimator_ = clock_estimator{};
  next_burst_.reset();
}

}  // namespace navo::detail
