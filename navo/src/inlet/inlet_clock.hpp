#pragma once

// The inlet's durations and instants. Internal to the library.
//
// Inside the inlet time is std::chrono on the steady clock, which is local_clock()'s; the
// public API's seconds (double) are converted where they come in (deadline_after) and where
// they go out or meet a part of the library that counts in local_clock() seconds
// (local_seconds).

#include <chrono>
#include <optional>

#include "navo/common.hpp"

namespace navo::detail {

using inlet_clock = std::chrono::steady_clock;
using seconds_f = std::chrono::duration<double>;

// When a wait ends; nothing for a wait without an end.
using deadline = std::optional<inlet_clock::time_point>;

// Returns when a wait of `timeout` seconds from now ends, the timeout read through
// wait_limit(): now for one that does not wait, nothing for forever.
inline deadline deadline_after(double timeout) {
  const double limit = wait_limit(timeout);
  if (limit >= forever) return std::nullopt;
  return inlet_clock::now() + std::chrono::duration_cast<inlet_clock::duration>(seconds_f(limit));
}

// Returns an instant as local_clock() tells it.
inline double local_seconds(inlet_clock::time_point t) {
  return std::chrono::duration_cast<seconds_f>(t.time_since_epoch()).count();
}

// Returns a duration in seconds, for the parts of the library that count in seconds.
template <class Rep, class Period>
constexpr double in_seconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<seconds_f>(d).count();
}

}  // namespace navo::detail
