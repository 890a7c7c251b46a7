#pragma once

// The C++ value types that samples can be pushed and pulled as.

#include <cstdint>
#include <string>

#include "navo/common.hpp"

namespace navo::detail {

// The C++ type a sample's values are pushed or pulled as, named by the channel format whose
// values it holds: one enumeration for both, so a kind and a format never need converting.
using value_kind = channel_format_t;

template <class T>
struct value_kind_of;  // only the types below are accepted
template <>
struct value_kind_of<float> {
  static constexpr value_kind value = value_kind::float32;
};
template <>
struct value_kind_of<double> {
  static constexpr value_kind value = value_kind::double64;
};
template <>
struct value_kind_of<std::string> {
  static constexpr value_kind value = value_kind::string;
};
template <>
struct value_kind_of<std::int32_t> {
  static constexpr value_kind value = value_kind::int32;
};
template <>
struct value_kind_of<std::int16_t> {
  static constexpr value_kind value = value_kind::int16;
};
template <>
struct value_kind_of<std::int8_t> {
  static constexpr value_kind value = value_kind::int8;
};
// char is a distinct type from int8_t even where both are signed bytes, so it needs its own
// specialization; both give int8.
template <>
struct value_kind_of<char> {
  static constexpr value_kind value = value_kind::int8;
};
template <>
struct value_kind_of<std::int64_t> {
  static constexpr value_kind value = value_kind::int64;
};

}  // namespace navo::detail
