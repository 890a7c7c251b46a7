#pragma once

namespace navo {

// Returns this process's monotonic clock in seconds. Every time stamp the library makes
// is on this clock; its origin is arbitrary but fixed for the machine's uptime.
double local_clock() noexcept;

}  // namespace navo
