#pragma once

// OSC time tags and this machine's clocks. A time tag counts seconds (and 2^-32 fractions)
// of wall-clock time from 1900-01-01 UTC, the NTP epoch; navo's stamps are on local_clock(),
// the monotonic clock since boot. The two are tied by the offset between the system clock and
// local_clock(), read afresh for each bundle, so a stepped or slewed system clock (NTP) is
// followed from one bundle to the next.

#include <cstdint>

namespace navo_cli {

struct osc_time_tag {
  std::uint32_t seconds = 0;   // since 1900-01-01 UTC
  std::uint32_t fraction = 0;  // of a second, in units of 2^-32 s
};

// OSC's "immediately" (0 seconds, fraction 1): a bundle or message without a time of its own.
constexpr osc_time_tag osc_immediately{0, 1};

// Returns the system clock minus local_clock(), in nanoseconds, read now: the system clock
// read between two readings of local_clock(), against their midpoint.
std::int64_t wall_minus_local_ns();

// Returns the time tag of the instant local_seconds (on local_clock()); instants before 1900
// or after 2036 cannot be written and give the nearest one that can.
osc_time_tag time_tag_of(double local_seconds, std::int64_t wall_minus_local_ns);

// Returns the instant a time tag names, on local_clock().
double local_seconds_of(osc_time_tag tag, std::int64_t wall_minus_local_ns);

}  // namespace navo_cli
