#pragma once

// Numbers as text, in what the runtimes read (settings, scripts, recordings) and in what they
// say about it: one reader of real numbers, one of integers, one writer.
//
// The readers take what the C library's strtod() and strtoll() take, all of the text or
// nothing: leading white space, a sign, decimal or hexadecimal digits ("0x1.8p1"), and for
// real numbers "inf" and "nan" (which the rules below may refuse).

#include <cstdint>
#include <optional>
#include <string>

namespace orvessa::sensor {

// What read_number() makes of a value the type holds no finite form of.
enum class out_of_range {
  refuse,             // inf, nan, an overflow and an underflow are no number
  underflow_is_zero,  // an underflow reads as zero; the rest is refused
  keep,               // whatever the C library makes of it: inf and nan stay, an overflow is
                      // infinite, an underflow the nearest value (zero or subnormal)
};

// Returns the value of the text when all of it is one real number, within `range`; nothing
// otherwise. Real is float or double; a float is read as one, with one rounding.
template <class Real>
std::optional<Real> read_number(const std::string& text, out_of_range range = out_of_range::refuse);

// Returns the value of the text when all of it is one integer in `base` (0: with C's prefixes,
// "0x" hexadecimal and "0" octal) that a 64-bit integer holds; nothing otherwise.
std::optional<std::int64_t> read_integer(const std::string& text, int base = 10);

// Returns the number with at most nine significant digits and no trailing zeros, in the
// shorter of fixed and exponent notation (0.8 -> "0.8", 1e-4 -> "0.0001", 3e-7 -> "3e-07").
std::string number_text(double value);

}  // namespace orvessa::sensor
