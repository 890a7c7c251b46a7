#pragma once

// Channel formats as Python names them, and the C++ type of each.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "navo/common.hpp"

namespace navo_python {

// Returns the format a ChannelFormat, its value or its name ("float32", ...) stands for.
// Throws ValueError for an unknown name.
inline navo::channel_format_t to_format(const pybind11::object& value) {
  if (pybind11::isinstance<pybind11::str>(value)) {
    const auto name = value.cast<std::string>();
    for (int f = 1; f <= 7; ++f) {
      const auto format = static_cast<navo::channel_format_t>(f);
      if (name == navo::format_name(format)) return format;
    }
    throw pybind11::value_error("navo: StreamInfo: unknown channel_format \"" + name +
                                "\"; use float32, double64, string, int32, int16, int8 or int64");
  }
  return static_cast<navo::channel_format_t>(value.cast<std::int32_t>());
}

// Calls f with a value of the C++ type that holds one channel of the format.
template <class F>
decltype(auto) with_value_type(navo::channel_format_t format, F&& f) {
  switch (format) {
    case navo::channel_format_t::float32:
      return f(float{});
    case navo::channel_format_t::double64:
      return f(double{});
    case navo::channel_format_t::int32:
      return f(std::int32_t{});
    case navo::channel_format_t::int16:
      return f(std::int16_t{});
    case navo::channel_format_t::int8:
      return f(std::int8_t{});
    case navo::channel_format_t::int64:
      return f(std::int64_t{});
    case navo::channel_format_t::string:
      break;
  }
  return f(std::string{});
}

}  // namespace navo_python
