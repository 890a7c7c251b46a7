/*
 * Turns the raw bytes of a recorded sample into text fields. csv_values() checks the blob's size
 * against the stream's channels, then picks the element type from channel_format; numbers()
 * decodes channel by channel without a bounds check of its own, so that size check must come
 * first. Floating-point values go on through exact_text() to exact(), which spells out unusual
 * NaNs.
 */
#include "recording_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format.hpp"
#include "recording/values.hpp"

namespace navo_cli {
namespace {

// quiet_only is the top mantissa bit alone, 1 << 22 for a float's 23-bit mantissa; the mask for
// the whole mantissa is derived from it as (quiet_only << 1) - 1, here 0x7fffff.
template <class Float, class Bits>
std::string exact(Float value, Bits quiet_only) {
  if (!std::isnan(value)) return format_number(value);
  Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  // The sign is read from the top bit because a NaN compares false with everything, so value < 0
  // could not show it.
  const bool negative = (bits >> (sizeof(Bits) * 8 - 1)) != 0;
  const Bits mantissa_mask = static_cast<Bits>((quiet_only << 1) - 1);
  const Bits mantissa = bits & mantissa_mask;
  std::string text = negative ? "-nan" : "nan";
  // Float bits 0x7fc00001 leave mantissa 0x400001, which differs from 0x400000, so the text is
  // "nan(0x400001)".
  if (mantissa != quiet_only) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "(0x%llx)", static_cast<unsigned long long>(mantissa));
    text += hex;
  }
  return text;
}

template <class T>
void numbers(std::string_view blob, std::int32_t count, std::vector<std::string>& out) {
  for (std::int32_t i = 0; i < count; ++i) {
    const T v = recording::load_le<T>(blob.data() + static_cast<std::size_t>(i) * sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
      out.push_back(exact_text(v));
    } else {
      out.push_back(std::to_string(static_cast<long long>(v)));
    }
  }
}

}  // namespace

std::string exact_text(float value) {
  return exact(value, std::uint32_t{1} << 22);
}
std::string exact_text(double value) {
  return exact(value, std::uint64_t{1} << 51);
}

std::vector<std::string> csv_values(const recording::stream_record& stream, std::string_view blob) {
  std::vector<std::string> out;
  const int width = recording::value_width(stream.channel_format);
  if (width == 0) {
    std::vector<std::string> text;
    if (!recording::unpack_text(blob, stream.channel_count, text)) return {};
    for (const auto& t : text) out.push_back(csv_field(t));
    return out;
  }
  // A negative width is tested first, since the cast to size_t would turn it into a huge number.
  // Three int16 channels need exactly 6 bytes.
  if (width < 0 || blob.size() != static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(stream.channel_count)) {
    return {};
  }
  // A fixed-width format that no branch names is read as int64, so a new one needs its own branch
  // here.
  const auto& f = stream.channel_format;
  if (f == "float32")
    numbers<float>(blob, stream.channel_count, out);
  else if (f == "double64")
    numbers<double>(blob, stream.channel_count, out);
  else if (f == "int8")
    numbers<std::int8_t>(blob, stream.channel_count, out);
  else if (f == "int16")
    numbers<std::int16_t>(blob, stream.channel_count, out);
  else if (f == "int32")
    numbers<std::int32_t>(blob, stream.channel_count, out);
  else
    numbers<std::int64_t>(blob, stream.channel_count, out);
  return out;
}

}  // namespace navo_cli
