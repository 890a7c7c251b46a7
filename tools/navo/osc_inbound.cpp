/*
 * Turns one UDP datagram into rows of address, JSON arguments and stamp. read_datagram starts a
 * walker on the whole datagram; element() sends each piece to bundle(), which recurses into its
 * contents, or to message(), which lets liblo parse it and appends a row to the shared result. A
 * false from any level travels straight up and makes read_datagram discard the rows gathered so
 * far. A message with an unwanted address is only counted, and the rest of the datagram stands.
 */
#include "osc_inbound.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include <lo/lo.h>

#include "format.hpp"
#include "osc_time.hpp"

namespace navo_cli {
namespace {

// Each byte is widened before the shift, as a plain uint8_t would become a signed int and shifting
// a high byte by 24 could overflow it. The bytes 0, 0, 1, 4 give 260.
std::uint32_t big_endian_32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::string json_number(double v, bool single) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN or infinity
  // A float was widened to double for the call; narrowing it back loses nothing and picks the
  // formatting for the type that arrived.
  return single ? format_number(static_cast<float>(v)) : format_number(v);
}

// Returns the message's arguments as a JSON array, or false for a type it cannot carry.
bool arguments_text(lo_message message, std::string& text) {
  const char* types = lo_message_get_types(message);
  lo_arg** argv = lo_message_get_argv(message);
  const int argc = lo_message_get_argc(message);
  text = "[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) text += ", ";
    // liblo's arguments lie in the message as OSC aligns them, to 4 bytes; each value is
    // copied out rather than read in place through lo_arg, which wants 8.
    const auto* p = reinterpret_cast<const unsigned char*>(argv[i]);
    // The value passed in serves only to name the type and hold the copy. at is an offset in
    // bytes, used for the second half of a time tag. The numbers are already in host order, as
    // liblo converts them while deserialising.
    const auto read = [p](auto value, std::size_t at = 0) {
      std::memcpy(&value, p + at, sizeof value);
      return value;
    };
    switch (types[i]) {
      case LO_INT32:
        text += std::to_string(read(std::int32_t{}));
        break;
      case LO_INT64:
        text += std::to_string(read(std::int64_t{}));
        break;
      case LO_FLOAT:
        text += json_number(static_cast<double>(read(float{})), true);
        break;
      case LO_DOUBLE:
        text += json_number(read(double{}), false);
        break;
      case LO_STRING:
      case LO_SYMBOL:
        text += json_string(reinterpret_cast<const char*>(p));
        break;
      case LO_CHAR:
        // OSC sends a character as 32 bits; the low byte is the character.
        text += json_string(std::string(1, static_cast<char>(read(std::int32_t{}) & 0xff)));
        break;
      case LO_TRUE:
        text += "true";
        break;
      case LO_FALSE:
        text += "false";
        break;
      case LO_NIL:
      case LO_INFINITUM:
        text += "null";
        break;
      case LO_MIDI:
        text += "[" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
                std::to_string(p[2]) + ", " + std::to_string(p[3]) + "]";
        break;
      case LO_TIMETAG: {
        // Seconds since 1900 as the time tag counts them.
        const auto seconds = read(std::uint32_t{});
        const auto fraction = read(std::uint32_t{}, 4);
        // The fraction counts in units of 2^-32 seconds: 2147483648 adds 0.5.
        text += format_number(seconds + fraction / 4294967296.0);
        break;
      }
      case LO_BLOB: {
        // Bytes as hex digits in a string: "0a1b". The size (made host order by liblo) and
        // then the bytes lie in the argument itself.
        static const char digits[] = "0123456789abcdef";
        const auto size = static_cast<std::uint32_t>(read(std::int32_t{}));
        const unsigned char* bytes = p + 4;
        std::string hex;
        hex.reserve(2 * size);
        for (std::uint32_t k = 0; k < size; ++k) {
          hex += digits[bytes[k] >> 4];
          hex += digits[bytes[k] & 15];
        }
        text += '"' + hex + '"';
        break;
      }
      default:
        // One argument of another type fails the message and with it the whole datagram; the
        // partial text is never used.
        return false;
    }
  }
  text += "]";
  return true;
}

// An address as OSC writes one: '/' first, then printable ASCII without spaces.
bool well_formed_address(const char* path) {
  if (path[0] != '/') return false;
  for (const char* c = path; *c != '\0'; ++c) {
    // Bytes above 127 fail either way: a signed char makes them negative, an unsigned one puts
    // them above '~'.
    if (*c <= ' ' || *c > '~') return false;
  }
  return true;
}

// The state of one walk. prefix and result are references, so a walker must not outlive the
// read_datagram call that makes it.
struct walker {
  double received_at;
  std::int64_t offset_ns;
  const std::string& prefix;
  bool use_time_tags;
  osc_datagram& result;

  bool element(const std::uint8_t* p, std::size_t n, double stamp, int depth) {
    // The eight bytes compared include the zero that ends "#bundle". stamp is not passed on,
    // because a nested bundle takes its time from its own tag.
    if (n >= 8 && std::memcmp(p, "#bundle", 8) == 0) return bundle(p, n, depth);
    return message(p, n, stamp);
  }

  bool bundle(const std::uint8_t* p, std::size_t n, int depth) {
    // The outermost bundle has depth 0, so eight levels pass and a ninth fails, which bounds the
    // recursion. The 16 bytes are the marker and the time tag; a bundle of just those is valid and
    // yields no rows.
    if (depth >= max_bundle_depth || n < 16) return false;
    const osc_time_tag tag{big_endian_32(p + 8), big_endian_32(p + 12)};
    const bool immediate =
        tag.seconds == osc_immediately.seconds && tag.fraction == osc_immediately.fraction;
    const double stamp =
        use_time_tags && !immediate ? local_seconds_of(tag, offset_ns) : received_at;
    for (std::size_t at = 16; at < n;) {
      if (n - at < 4) return false;
      const std::uint32_t size = big_endian_32(p + at);
      at += 4;
      // at never exceeds n, so n - at cannot wrap. With n = 28 the size is read at 16, at becomes
      // 20, and a size of up to 8 fits. Comparing at + size with n instead could overflow where
      // size_t has 32 bits.
      if (size == 0 || size % 4 != 0 || size > n - at) return false;
      if (!element(p + at, size, stamp, depth + 1)) return false;
      at += size;
    }
    return true;
  }

  bool message(const std::uint8_t* p, std::size_t n, double stamp) {
    int status = 0;
    std::unique_ptr<std::remove_pointer_t<lo_message>, void (*)(lo_message)> m(
        lo_message_deserialise(const_cast<std::uint8_t*>(p), n, &status), lo_message_free);
    if (!m) return false;
    const char* path = lo_get_path(const_cast<std::uint8_t*>(p), static_cast<ssize_t>(n));
    if (path == nullptr) return false;
    // The prefix is compared as plain text, so "/cue" also lets "/cues/1" through. This comes
    // before the arguments are read, so an unsupported type in a refused message does not spoil
    // the datagram.
    if (!well_formed_address(path) || std::strncmp(path, prefix.c_str(), prefix.size()) != 0) {
      ++result.refused;
      return true;
    }
    osc_row row;
    row.stamp = stamp;
    row.address = path;
    if (!arguments_text(m.get(), row.arguments)) return false;
    result.rows.push_back(std::move(row));
    return true;
  }
};

}  // namespace

osc_datagram read_datagram(const std::uint8_t* data, std::size_t size, double received_at,
                           std::int64_t wall_minus_local_ns, const std::string& accept_prefix,
                           bool use_time_tags) {
  osc_datagram result;
  walker w{received_at, wall_minus_local_ns, accept_prefix, use_time_tags, result};
  if (size == 0 || !w.element(data, size, received_at, 0)) {
    // A bundle is delivered whole or not at all.
    result.rows.clear();
    // Cleared with the rows, so a malformed datagram is counted once, as malformed only.
    result.refused = 0;
    result.malformed = true;
  }
  return result;
}

}  // namespace navo_cli
