#pragma once

// How the library keeps time inside: instants on the steady clock, which is the one
// local_clock() reads, and durations as std::chrono. Seconds in a double are what the public
// API and the wire carry (local_clock(), timeouts, time stamps, clock offsets); they become
// these types where they come in and turn back where they go out. Internal to the library.

#include <chrono>

namespace navo::detail {

using steady_clock = std::chrono::steady_clock;
// An instant on local_clock()'s clock.
using steady_time = steady_clock::time_point;
using seconds_f = std::chrono::duration<double>;

// Returns an instant as local_clock() tells it.
inline double local_seconds(steady_time t) noexcept {
  return std::chrono::duration_cast<seconds_f>(t.time_since_epoch()).count();
}

// Returns a duration in seconds, for a value that goes out as seconds in a double.
template <class Rep, class Period>
constexpr double in_seconds(std::chrono::duration<Rep, Period> d) noexcept {
  return std::chrono::duration_cast<seconds_f>(d).count();
}

// Returns seconds in a double as the clock's own duration.
constexpr steady_clock::duration steady_duration(double seconds) noexcept {
  return std::chrono::duration_cast<steady_clock::duration>(seconds_f(seconds));
}

}  // namespace navo::detail
