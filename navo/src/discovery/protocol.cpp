/*
 * Turns discovery queries and answers into big-endian datagrams and back, without allocating or
 * throwing. Both parsers first pass the shared header check, then walk the body, testing the size
 * before each read, so a refused datagram yields a status and the byte offset where it failed. The
 * encoders apply matching limits and return 0 for a message they will not write. Parsed text is a
 * view into the caller's datagram, so that buffer must stay unchanged while the message is in use.
 */
#include "discovery/protocol.hpp"

#include <cstring>

namespace navo::detail::discovery {
namespace {

// Query flag: this copy was forwarded over the loopback group and carries the asker's endpoint.
constexpr std::uint8_t flag_relayed = 0x01;

std::uint16_t read_u16(const std::uint8_t* p) noexcept {
  // The bytes are promoted to int before the shift, so the high one keeps its bits: 0x12, 0x34
  // gives 0x1234.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read_u32(const std::uint8_t* p) noexcept {
  // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t read_u64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{read_u32(p)} << 32) | read_u32(p + 4);
}

void write_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void write_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void write_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  write_u32(p, static_cast<std::uint32_t>(v >> 32));
  write_u32(p + 4, static_cast<std::uint32_t>(v));
}

// An origin must be a unicast address we can answer to: not 0.0.0.0, not multicast or above.
bool is_answerable(const ipv4_endpoint& endpoint) noexcept {
  return endpoint.port != 0 && endpoint.address != 0 && endpoint.address < 0xE0000000u;
}

bool has_nul(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

template <typename Message>
parse_result<Message> refuse(parse_status status, std::size_t offset) noexcept {
  // A fresh result is built, so fields parsed before the failure do not reach the caller.
  parse_result<Message> result;
  result.refuse(status, offset);
  return result;
}

// Checks the header shared by both kinds; returns ok or the reason, and the flags byte.
template <typename Message>
parse_result<Message> parse_header(const std::uint8_t* data, std::size_t size,
                                   message_kind expected, std::size_t max_bytes,
                                   std::uint8_t allowed_flags) noexcept {
  // Four bytes are enough to judge the magic, so a 10-byte datagram of another protocol is refused
  // as bad_magic rather than as truncated.
  if (size < 4) return refuse<Message>(parse_status::truncated, size);
  if (read_u32(data) != discovery_magic) return refuse<Message>(parse_status::bad_magic, 0);
  if (size < header_bytes) return refuse<Message>(parse_status::truncated, size);
  if (data[4] != discovery_version) return refuse<Message>(parse_status::bad_version, 4);
  if (data[5] != static_cast<std::uint8_t>(expected)) {
    return refuse<Message>(parse_status::bad_kind, 5);
  }
  // Tested after magic, version and kind, so oversized is reported only for a datagram that claims
  // to be the expected message. The offset is that of the first byte beyond the limit.
  if (size > max_bytes) return refuse<Message>(parse_status::oversized, max_bytes);
  // Any flag bit outside the allowed set refuses the datagram: with 0x01 allowed, flags 0x03 leave
  // 0x02 and fail. Answers allow none.
  if ((data[6] & ~allowed_flags) != 0) return refuse<Message>(parse_status::malformed, 6);
  if (data[7] != 0) return refuse<Message>(parse_status::malformed, 7);
  parse_result<Message> result;
  result.status = parse_status::ok;
  result.query_id = read_u64(data + 8);
  return result;
}

}  // namespace

query_parse_result parse_query(const std::uint8_t* data, std::size_t size) noexcept {
  auto result =
      parse_header<query_message>(data, size, message_kind::query, max_query_bytes, flag_relayed);
  if (!result) return result;
  // The property, reserved byte and value length are read below without further size checks, so
  // they must all be present here.
  if (size < header_bytes + query_fixed_bytes) {
    return refuse<query_message>(parse_status::truncated, size);
  }
  const std::uint8_t* body = data + header_bytes;
  // Checked before the cast, so the enum never holds a value above last_stream_property.
  if (body[0] > static_cast<std::uint8_t>(last_stream_property)) {
    return refuse<query_message>(parse_status::malformed, header_bytes);
  }
  if (body[1] != 0) return refuse<query_message>(parse_status::malformed, header_bytes + 1);
  auto& message = result;
  message.property = static_cast<stream_property>(body[0]);
  const std::size_t value_length = read_u16(body + 2);
  if (value_length > max_value_bytes ||
      (message.property == stream_property::any && value_length != 0)) {
    return refuse<query_message>(parse_status::malformed, header_bytes + 2);
  }
  std::size_t position = header_bytes + query_fixed_bytes;
  message.relayed = (data[6] & flag_relayed) != 0;
  if (message.relayed) {
    // The origin sits between the fixed fields and the value, and only in relayed queries, so its
    // presence is checked separately and position then moves past it.
    if (size < position + origin_bytes) return refuse<query_message>(parse_status::truncated, size);
    message.origin.address = read_u32(data + position);
    message.origin.port = read_u16(data + position + 4);
    if (!is_answerable(message.origin)) {
      return refuse<query_message>(parse_status::malformed, position);
    }
    if (read_u16(data + position + 6) != 0) {
      return refuse<query_message>(parse_status::malformed, position + 6);
    }
    position += origin_bytes;
  }
  // position already includes any origin here, so a value length reaching past the datagram's end
  // is caught before the padding scan and the view use it.
  if (size < position + value_length) return refuse<query_message>(parse_status::truncated, size);
  // Whatever follows the value is padding, and padding is zero bytes.
  for (std::size_t i = position + value_length; i < size; ++i) {
    if (data[i] != 0) return refuse<query_message>(parse_status::malformed, i);
  }
  // The count is kept so that a query encoded again from this message, as a relay is, carries the
  // same padding.
  message.padding = size - (position + value_length);
  message.value = std::string_view(reinterpret_cast<const char*>(data + position), value_length);
  if (has_nul(message.value)) {
    return refuse<query_message>(parse_status::malformed, position + message.value.find('\0'));
  }
  return result;
}

answer_parse_result parse_answer(const std::uint8_t* data, std::size_t size) noexcept {
  auto result = parse_header<answer_message>(data, size, message_kind::answer, max_answer_bytes, 0);
  if (!result) return result;
  const std::size_t position = header_bytes + answer_fixed_bytes;
  if (size < position) return refuse<answer_message>(parse_status::truncated, size);
  const std::size_t advert_length = read_u16(data + header_bytes);
  if (advert_length == 0 || advert_length > max_advert_bytes) {
    return refuse<answer_message>(parse_status::malformed, header_bytes);
  }
  if (size < position + advert_length) return refuse<answer_message>(parse_status::truncated, size);
  // Unlike a query, an answer has no padding: its size must match the advert length exactly, and
  // one extra byte refuses it.
  if (size > position + advert_length) {
    return refuse<answer_message>(parse_status::malformed, position + advert_length);
  }
  auto& advert = result.advert;
  advert = std::string_view(reinterpret_cast<const char*>(data + position), advert_length);
  if (has_nul(advert)) {
    return refuse<answer_message>(parse_status::malformed, position + advert.find('\0'));
  }
  return result;
}

namespace {

void write_header(std::uint8_t* out, message_kind kind, std::uint8_t flags,
                  std::uint64_t query_id) noexcept {
  write_u32(out, discovery_magic);
  out[4] = discovery_version;
  out[5] = static_cast<std::uint8_t>(kind);
  out[6] = flags;
  out[7] = 0;
  write_u64(out + 8, query_id);
}

}  // namespace

// Every check comes before the first write, so a return of 0 leaves out untouched. On success the
// return value is the datagram's size, which may be less than capacity.
std::size_t encode_query(const query_message& message, std::uint8_t* out,
                         std::size_t capacity) noexcept {
  const auto property = static_cast<std::uint8_t>(message.property);
  if (property > static_cast<std::uint8_t>(last_stream_property)) return 0;
  if (message.value.size() > max_value_bytes || has_nul(message.value)) return 0;
  if (message.property == stream_property::any && !message.value.empty()) return 0;
  if (message.relayed && !is_answerable(message.origin)) return 0;
  const std::size_t unpadded = header_bytes + query_fixed_bytes +
                               (message.relayed ? origin_bytes : 0) + message.value.size();
  // Comparing with the room left, instead of adding first, keeps a huge padding from wrapping the
  // sum. A relay grows by origin_bytes, so a query already padded to max_query_bytes no longer
  // fits as one and gives 0.
  if (message.padding > max_query_bytes - unpadded) return 0;
  const std::size_t size = unpadded + message.padding;
  if (size > capacity) return 0;
  write_header(out, message_kind::query, message.relayed ? flag_relayed : 0, message.query_id);
  std::uint8_t* body = out + header_bytes;
  body[0] = property;
  body[1] = 0;
  write_u16(body + 2, static_cast<std::uint16_t>(message.value.size()));
  std::size_t position = header_bytes + query_fixed_bytes;
  if (message.relayed) {
    write_u32(out + position, message.origin.address);
    write_u16(out + position + 4, message.origin.port);
    write_u16(out + position + 6, 0);
    position += origin_bytes;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!message.value.empty())
    std::memcpy(out + position, message.value.data(), message.value.size());
  // The padding is cleared explicitly because out may hold an earlier datagram, as a reused relay
  // buffer does, and parse_query refuses any non-zero byte after the value.
  std::memset(out + position + message.value.size(), 0, message.padding);
  return size;
}

// The query id does not affect the size or layout, so an answer can be encoded once with id 0 and
// have the real id patched in before each send.
std::size_t encode_answer(const answer_message& message, std::uint8_t* out,
                          std::size_t capacity) noexcept {
  const std::size_t length = message.advert.size();
  if (length == 0 || length > max_advert_bytes || has_nul(message.advert)) return 0;
  const std::size_t size = header_bytes + answer_fixed_bytes + length;
  if (size > capacity) return 0;
  write_header(out, message_kind::answer, 0, message.query_id);
  write_u16(out + header_bytes, static_cast<std::uint16_t>(length));
  std::memcpy(out + header_bytes + answer_fixed_bytes, message.advert.data(), length);
  return size;
}

// Overwrites bytes 8 to 15, where write_header puts the id and parse_header reads it; the three
// must agree. The size is not checked, so datagram must already hold an encoded message.
void patch_query_id(std::uint8_t* datagram, std::uint64_t query_id) noexcept {
  write_u64(datagram + 8, query_id);
}

}  // namespace navo::detail::discovery
