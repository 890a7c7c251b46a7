#pragma once

// One burst of clock probes against an outlet: the estimate of the offset between its
// clock and ours comes from the round trip with the least delay, the one least disturbed by
// queueing on either side (docs/wire-protocol.md, "Requests").
//
// The four stamps of an exchange are clock readings as the wire carries them, seconds in a
// double on each side's clock; when to probe is steady_time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "steady_time.hpp"

namespace navo::detail {

// Returns (round trip, correction) for one exchange of four time stamps, in seconds.
struct probe_result {
  double round_trip;
  double correction;
};
probe_result evaluate_probe(double t0, double t1, double t2, double t3) noexcept;

class time_probe {
 public:
  static constexpr int probes_per_burst = 8;
  // How long before a probe counts as lost.
  static constexpr std::chrono::milliseconds probe_timeout{500};

  // Returns true when the next probe should be sent now.
  bool due(steady_time now) const noexcept;
  // Returns how long until due() or done() may change.
  steady_clock::duration wait(steady_time now) const noexcept;
  // A probe went out at `now`; its stamp t0 is local_seconds(now).
  void sent(steady_time now) noexcept;
  // Records an answer: t0 our send time echoed, t1 and t2 the outlet's receive and reply
  // times on its clock, t3 our receive time. Answers to other probes are ignored.
  void answered(double t0, double t1, double t2, double t3) noexcept;
  // Returns true when every probe of the burst was answered or timed out.
  bool done(steady_time now) const noexcept;
  // Returns the value to add to the outlet's time stamps to get ours, or nothing when no
  // probe was answered.
  std::optional<double> best_correction() const noexcept;
  // Returns every answered probe of the burst, in the order answered.
  const std::vector<probe_result>& results() const noexcept { return results_; }

 private:
  int sent_ = 0;
  std::optional<steady_time> outstanding_since_;  // send time of the probe in flight, if one is
  std::optional<probe_result> best_;              // the answer with the shortest round trip
  std::vector<probe_result> results_;
};

}  // namespace navo::detail
