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

bool time_probe::due(double now) const noexcept {
  if (sent_ >= probes_per_burst) return false;
  return !outstanding_since_ || now - *outstanding_since_ >= probe_timeout;
}

double time_probe::wait(double now) const noexcept {
  if (!outstanding_since_) return 0.0;
  return std::max(0.0, *outstanding_since_ + probe_timeout - now);
}

void time_probe::sent(double now) noexcept {
  ++sent_;
  outstanding_since_ = now;
}

void time_probe::answered(double t0, double t1, double t2, double t3) noexcept {
  if (!outstanding_since_ || t0 != *outstanding_since_) return;
  outstanding_since_.reset();
  const probe_result r = evaluate_probe(t0, t1, t2, t3);
  // A trip shorter than no time says a clock jumped: the answer tells nothing.
  if (r.round_trip < 0.0) return;
  results_.push_back(r);
  if (!best_ || r.round_trip < best_->round_trip) best_ = r;
}

bool time_probe::done(double now) const noexcept {
  if (sent_ < probes_per_burst) return false;
  return !outstanding_since_ || now - *outstanding_since_ >= probe_timeout;
}

std::optional<double> time_probe::best_correction() const noexcept {
  if (!best_) return std::nullopt;
  return best_->correction;
}

}  // namespace navo::detail
