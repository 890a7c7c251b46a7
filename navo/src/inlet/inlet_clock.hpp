#pragma once

// The inlet's waits. Internal to the library.
//
// Inside the inlet time is std::chrono on the steady clock (steady_time.hpp); the public
// API's seconds (double) are converted where they come in (deadline_after) and where they go
// out (local_seconds).

#include <optional>

#include "navo/common.hpp"
#include "steady_time.hpp"

namespace navo::detail {

// When a wait ends; nothing for a wait without an end.
using deadline = std::optional<steady_time>;

// Returns when a wait of `timeout` seconds from now ends, the timeout read through
// wait_limit(): now for one that does not wait, nothing for forever.
inline deadline deadline_after(double timeout) {
  const double limit = wait_limit(timeout);
  if (limit >= forever) return std::nullopt;
  return steady_clock::now() + steady_duration(limit);
}

}  // namespace navo::detail
