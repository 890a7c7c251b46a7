/*
 * Maps sample formats to their names and byte widths. Both is_valid and format_from_name go
 * through format_name, so a new format must be named there first.
 */
#include "navo/common.hpp"

namespace navo {

bool is_valid(channel_format_t format) noexcept {
  return format_name(format)[0] != '\0';
}

const char* format_name(channel_format_t format) noexcept {
  switch (format) {
    case channel_format_t::float32:
      return "float32";
    case channel_format_t::double64:
      return "double64";
    case channel_format_t::string:
      return "string";
    case channel_format_t::int32:
      return "int32";
    case channel_format_t::int16:
      return "int16";
    case channel_format_t::int8:
      return "int8";
    case channel_format_t::int64:
      return "int64";
  }
  return "";
}

channel_format_t format_from_name(std::string_view name) noexcept {
  // The bounds must span the numbers of all formats; one numbered 8 would never be found by name.
  for (int f = 1; f <= 7; ++f) {
    const auto format = static_cast<channel_format_t>(f);
    if (name == format_name(format)) return format;
  }
  return static_cast<channel_format_t>(0);
}

int format_width(channel_format_t format) noexcept {
  switch (format) {
    case channel_format_t::float32:
      return 4;
    case channel_format_t::double64:
      return 8;
    case channel_format_t::string:
      // Text has no fixed width. An unlisted format also gives 0, so use is_valid to tell the two
      // apart.
      return 0;
    case channel_format_t::int32:
      return 4;
    case channel_format_t::int16:
      return 2;
    case channel_format_t::int8:
      return 1;
    case channel_format_t::int64:
      return 8;
  }
  return 0;
}

const char* library_version() noexcept {
  return NAVO_VERSION;
}

}  // namespace navo
