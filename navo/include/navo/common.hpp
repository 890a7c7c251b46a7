#pragma once

// Constants and value types shared by every part of the library.

#include <cstdint>
#include <limits>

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
bool is_valid(channel_format_t format) noexcept;

// Returns the format's name as it appears in a declaration ("float32", ...), or "" when invalid.
const char* format_name(channel_format_t format) noexcept;

// Returns the width in bytes of one value, or 0 for text and invalid formats.
int format_width(channel_format_t format) noexcept;

// A nominal rate of 0 declares an irregular stream.
constexpr double irregular_rate = 0.0;

// A timeout that never ends.
constexpr double forever = 32000000.0;

// The version of the wire protocol this library speaks (major * 100 + minor). 1.01 adds the
// declaration's security fields for private streams;
// 1.02 the same-host local sockets.
constexpr std::int32_t protocol_version = 102;

// Returns the library's release version as text, "MAJOR.MINOR.PATCH".
const char* library_version() noexcept;

}  // namespace navo
