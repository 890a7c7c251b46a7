#pragma once

// Constants and value types shared by every part of the library.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "navo/export.h"

namespace navo {

// The value format of every channel of a stream.
enum class channel_format_t : std::int32_t {
  float32 = 1,   // 32-bit IEEE float
  double64 = 2,  // 64-bit IEEE float
  string = 3,    // variable-length UTF-8 text
  int32 = 4,
  int16 = 5,
  int8 = 6,
  int64 = 7,
};

// Returns true for the formats above; false for any other value.
NAVO_API bool is_valid(channel_format_t format) noexcept;

// Returns the format's name as it appears in a declaration ("float32", ...), or "" when invalid.
NAVO_API const char* format_name(channel_format_t format) noexcept;

// Returns the width in bytes of one value, or 0 for text and invalid formats.
NAVO_API int format_width(channel_format_t format) noexcept;

// Returns the format that format_name() calls `name`, or an invalid format (is_valid() is
// false) for any other text.
NAVO_API channel_format_t format_from_name(std::string_view name) noexcept;

// Calls f with a value-initialised object of the C++ type that holds one channel of
// `format` (float, double, std::string, std::int32_t, std::int16_t, std::int8_t or
// std::int64_t) and returns what f returns, so that generic code runs with the type of a
// stream's values. Throws std::invalid_argument for an invalid format.
template <class F>
decltype(auto) with_channel_type(channel_format_t format, F&& f) {
  switch (format) {
    case channel_format_t::float32:
      return f(float{});
    case channel_format_t::double64:
      return f(double{});
    case channel_format_t::string:
      return f(std::string{});
    case channel_format_t::int32:
      return f(std::int32_t{});
    case channel_format_t::int16:
      return f(std::int16_t{});
    case channel_format_t::int8:
      return f(std::int8_t{});
    case channel_format_t::int64:
      return f(std::int64_t{});
  }
  throw std::invalid_argument("navo: channel format " +
                              std::to_string(static_cast<std::int32_t>(format)) + " is not valid");
}

// A nominal rate of 0 declares an irregular stream.
constexpr double irregular_rate = 0.0;

// A timeout that never ends.
constexpr double forever = 32000000.0;

// Returns the wait a timeout asks for, in seconds: 0 (do not wait) for a NaN or negative
// one, forever for one at or beyond forever (+inf too), the timeout itself otherwise. Every
// call that waits reads its timeout through this.
constexpr double wait_limit(double timeout) noexcept {
  if (!(timeout > 0.0)) return 0.0;  // NaN compares false
  return timeout >= forever ? forever : timeout;
}

// The most channels a stream may have, whether declared here or read from the network.
constexpr std::int32_t max_channel_count = std::int32_t{1} << 24;

// The version of the wire protocol this library speaks (major * 100 + minor). 1.01 adds the
// declaration's security fields for private streams;
// 1.02 the same-host local sockets; 1.03 the history an outlet keeps for late consumers.
constexpr std::int32_t protocol_version = 103;

// Returns the library's release version as text, "MAJOR.MINOR.PATCH".
NAVO_API const char* library_version() noexcept;

}  // namespace navo
