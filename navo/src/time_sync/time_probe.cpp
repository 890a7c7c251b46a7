#include "time_sync/time_probe.hpp"

#include <algorithm>

namespace navo::detail {

probe_result evaluate_probe(double t0, double t1, double t2, double t3) noexcept {
  // The outlet's clock reads (t1 - t0 + t2 - t3) / 2 ahead of ours, provided the two legs
  // of the trip took equally long; the error is at most half the round trip.
  const double round_trip = (t3 - t0) - (t2 - t1);
  const double outlet_ahead = ((t1 - t0) + (t2 - t3)) / 2.0;
  return {round_trip, -outlet_ahead};
}

bool time_probe::due(steady_time now) const noexcept {
  if (sent_ >= probes_per_burst) return false;
  return !outstanding_since_ || now - *outstanding_since_ >= probe_timeout;
}

steady_clock::duration time_probe::wait(steady_time now) const noexcept {
  if (!outstanding_since_) return steady_clock::duration::zero();
  return std::max(steady_clock::duration::zero(), *outstanding_since_ + probe_timeout - now);
}

void time_probe::sent(steady_time now) noexcept {
  ++sent_;
  outstanding_since_ = now;
}

void time_probe::answered(double t0, double t1, double t2, double t3) noexcept {
  // The probe's t0 went out as local_seconds() of its send time, and comes back unchanged.
  if (!outstanding_since_ || t0 != local_seconds(*outstanding_since_)) return;
  outstanding_since_.reset();
  const probe_result r = evaluate_probe(t0, t1, t2, t3);
  // A trip shorter than no time says a clock jumped: the answer tells nothing.
  if (r.round_trip < 0.0) return;
  results_.push_back(r);
  if (!best_ || r.round_trip < best_->round_trip) best_ = r;
}

bool time_probe::done(steady_time now) const noexcept {
  if (sent_ < probes_per_burst) return false;
  return !outstanding_since_ || now - *outstanding_since_ >= probe_timeout;
}

std::optional<double> time_probe::best_correction() const noexcept {
  if (!best_) return std::nullopt;
  return best_->correction;
}

}  // namespace navo::detail
