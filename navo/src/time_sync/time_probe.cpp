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
  return outstanding_since_ < 0.0 || now - outstanding_since_ >= probe_timeout;
}

double time_probe::wait(double now) const noexcept {
  if (outstanding_since_ < 0.0) return 0.0;
  return std::max(0.0, outstanding_since_ + probe_timeout - now);
}

void time_probe::sent(double now) noexcept {
  ++sent_;
  outstanding_since_ = now;
}

void time_probe::answered(double t0, double t1, double t2, double t3) noexcept {
  if (outstanding_since_ < 0.0 || t0 != outstanding_since_) return;
  outstanding_since_ = -1.0;
  const probe_result r = evaluate_probe(t0, t1, t2, t3);
  if (r.round_trip >= 0.0) results_.push_back(r);
  if (r.round_trip >= 0.0 && (best_rtt_ < 0.0 || r.round_trip < best_rtt_)) {
    best_rtt_ = r.round_trip;
    best_correction_ = r.correction;
  }
}

bool time_probe::done(double now) const noexcept {
  if (sent_ < probes_per_burst) return false;
  return outstanding_since_ < 0.0 || now - outstanding_since_ >= probe_timeout;
}

std::optional<double> time_probe::best_correction() const noexcept {
  if (best_rtt_ < 0.0) return std::nullopt;
  return best_correction_;
}

}  // namespace navo::detail
