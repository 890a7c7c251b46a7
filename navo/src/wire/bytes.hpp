#pragma once

// Little-endian reading and writing of fixed-width values: the one place where the library
// turns numbers into wire bytes and back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace navo::detail {

// Appends value to out in little-endian byte order.
template <class T>
void put_le(std::string& out, T value) {
  static_assert(std::is_arithmetic_v<T>);
  using bits_t = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  bits_t bits;
  std::memcpy(&bits, &value, sizeof(T));
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
  }
  out.append(bytes, sizeof(T));
}

// Reads a little-endian value from p (which must hold sizeof(T) bytes).
template <class T>
T get_le(const unsigned char* p) {
  static_assert(std::is_arithmetic_v<T>);
  using bits_t = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  bits_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bits = static_cast<bits_t>(bits | (static_cast<bits_t>(p[i]) << (8 * i)));
  }
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

// True where the host's own byte order is the wire's, so numbers copy in one go.
inline constexpr bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Appends count values to out in little-endian byte order.
template <class T>
void put_le_array(std::string& out, const T* values, std::size_t count) {
  if constexpr (host_is_little_endian) {
    out.append(reinterpret_cast<const char*>(values), count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) put_le(out, values[i]);
  }
}

// Reads count little-endian values from p (which must hold count * sizeof(T) bytes).
template <class T>
void get_le_array(const unsigned char* p, T* values, std::size_t count) {
  if constexpr (host_is_little_endian) {
    if (count != 0) std::memcpy(values, p, count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) values[i] = get_le<T>(p + i * sizeof(T));
  }
}

// A bounds-checked cursor over received bytes: every read fails instead of running past the end.
class byte_reader {
 public:
  byte_reader(const void* data, std::size_t size) noexcept
      : p_(static_cast<const unsigned char*>(data)), left_(size) {}

  // Reads one value; returns false, reading nothing, when too few bytes are left.
  template <class T>
  bool read(T& value) noexcept {
    if (left_ < sizeof(T)) return false;
    value = get_le<T>(p_);
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  // Returns a pointer to the next n bytes and skips them, or nullptr when fewer are left.
  const unsigned char* take(std::size_t n) noexcept {
    if (left_ < n) return nullptr;
    const unsigned char* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  std::size_t left() const noexcept { return left_; }

 private:
  const unsigned char* p_;
  std::size_t left_;
};

}  // namespace navo::detail
