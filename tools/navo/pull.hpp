#pragma once

// Pulling a sample in a command that Ctrl-C and SIGTERM must be able to end.

#include <algorithm>
#include <optional>
#include <vector>

#include "background.hpp"
#include "navo/clock.hpp"
#include "navo/inlet.hpp"

namespace navo_cli {

// Returns the next sample's time stamp, or 0.0 when timeout seconds passed without one (no
// timeout: waits for ever) or a stop signal came. Looks at stop_signals between short waits.
// Throws navo::lost_error as pull_sample does.
template <class T>
double pull_until_stopped(navo::stream_inlet& inlet, std::vector<T>& sample,
                          std::optional<double> timeout) {
  // Short enough that a stopped command exits at once for a person, long enough to cost
  // nothing while idle.
  constexpr double slice = 0.1;
  const double deadline = timeout ? navo::local_clock() + *timeout : 0.0;
  for (;;) {
    double wait = slice;
    if (timeout) wait = std::min(wait, deadline - navo::local_clock());
    if (wait <= 0.0) return 0.0;
    const double stamp = inlet.pull_sample(sample, wait);
    if (stamp != 0.0 || stop_signals::requested()) return stamp;
  }
}

}  // namespace navo_cli
