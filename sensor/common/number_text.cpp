/*
 * Parses whole strings into real numbers or 64-bit integers through the C library, and prints
 * doubles compactly. Both readers clear errno, convert, then look at the end pointer and errno.
 */
#include "number_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace orvessa::sensor {

template <class Real>
std::optional<Real> read_number(const std::string& text, out_of_range range) {
  // A successful conversion leaves errno alone, so an old error would otherwise look like this
  // call's.
  errno = 0;
  char* end = nullptr;
  Real value = 0;
  if constexpr (std::is_same_v<Real, float>) {
    value = std::strtof(text.c_str(), &end);
  } else {
    value = std::strtod(text.c_str(), &end);
  }
  const int error = errno;
  // Refuses text without a number, such as an empty one, and leftovers, as in "1.5x".
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  if (range == out_of_range::keep) return value;
  // strtod() sets ERANGE for an underflow with a result no larger than the smallest normal
  // value, and for an overflow with an infinite one.
  if (error == ERANGE && range == out_of_range::underflow_is_zero && std::abs(value) < 1) {
    // The magnitude test separates the two ERANGE cases: 1e-400 gives zero here, while 1e400 falls
    // through and is refused.
    return Real{0};
  }
  if (error != 0 || !std::isfinite(value)) return std::nullopt;
  return value;
}

template std::optional<float> read_number<float>(const std::string&, out_of_range);
template std::optional<double> read_number<double>(const std::string&, out_of_range);

std::optional<std::int64_t> read_integer(const std::string& text, int base) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace orvessa::sensor
