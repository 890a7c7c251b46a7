#pragma once

// When an inlet asks its outlet for the time, and what the answers add up to. Internal.
//
// Probes go in bursts (time_probe), once someone asked for an estimate: the first at once,
// then one every refresh_interval counted from the start of the previous burst, so that a
// fresh estimate is never more than 5 s old. Each finished burst adds to the estimate.

#include <chrono>
#include <optional>

#include "steady_time.hpp"
#include "time_sync/clock_estimator.hpp"
#include "time_sync/time_probe.hpp"

namespace navo::detail {

class probe_schedule {
 public:
  static constexpr std::chrono::milliseconds refresh_interval{4500};

  // Returns true when a probe should be sent now, starting a burst when one is due.
  bool due(steady_time now);
  void sent(steady_time now) { probe_->sent(now); }
  // Returns how long until due() or finish() may change; never negative.
  steady_clock::duration wait(steady_time now) const;
  // Records an outlet's answer: t0 our send time echoed, t1 and t2 its receive and reply
  // times, t3 our receive time. Without a burst in flight it is ignored.
  void answered(double t0, double t1, double t2, double t3);
  // Returns the estimate with a burst that just ended; nothing while it runs, when no burst
  // ended, or before any probe was answered.
  std::optional<clock_estimate> finish(steady_time now);
  // Drops the burst in flight: the connection it asked over is gone.
  void drop_burst() { probe_.reset(); }
  // Another outlet may run on another clock: its offset is measured afresh, at once, rather
  // than combined with probes of the old one.
  void follow_new_outlet();

 private:
  std::optional<time_probe> probe_;  // the burst in flight
  clock_estimator estimator_;
  std::optional<steady_time> next_burst_;  // nothing: the next burst is due at once
};

}  // namespace navo::detail
