#pragma once

#include "navo/export.h"

namespace navo {

// Returns this process's monotonic clock in seconds. Every time stamp the library makes
// is on this clock; its origin is arbitrary but fixed for the machine's uptime.
NAVO_API double local_clock() noexcept;

}  // namespace navo
