#pragma once

// Channel formats as Python names them.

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
    const navo::channel_format_t format = navo::format_from_name(name);
    if (navo::is_valid(format)) return format;
    throw pybind11::value_error("navo: StreamInfo: unknown channel_format \"" + name +
                                "\"; use float32, double64, string, int32, int16, int8 or int64");
  }
  return static_cast<navo::channel_format_t>(value.cast<std::int32_t>());
}

}  // namespace navo_python
