#pragma once

// The discovery datagrams: a query asks the outlets in scope for their adverts, an answer carries
// one advert back by unicast. Layout, byte order and limits are in docs/wire-protocol.md.
// Parsing is a pure function over untrusted bytes: no exceptions, no allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parse_result.hpp"
#include "platform/udp_socket.hpp"
#include "stream_property.hpp"

// The discovery datagrams' own vocabulary; the data socket's messages have theirs in wire/.
namespace navo::detail::discovery {

// "NVDS" in network byte order; every discovery datagram starts with it.
constexpr std::uint32_t discovery_magic = 0x4E564453u;
// The version this library speaks; datagrams of any other version are dropped.
constexpr std::uint8_t discovery_version = 1;

// Bytes before the body of every datagram: magic, version, kind, flags, reserved, query id.
constexpr std::size_t header_bytes = 16;
// Bytes of a query body before its value (property, reserved, value length).
constexpr std::size_t query_fixed_bytes = 4;
// Bytes of the original asker's endpoint that a relayed query carries.
constexpr std::size_t origin_bytes = 8;
// The longest predicate value a query may carry.
constexpr std::size_t max_value_bytes = 1024;
// The largest well-formed query datagram.
constexpr std::size_t max_query_bytes =
    header_bytes + query_fixed_bytes + origin_bytes + max_value_bytes;
// The shortest query an outlet answers for an asker off its host. Askers pad their queries to
// it with zero bytes, so an answer weighs about what its query did and a forged query's
// source gets back little more than was sent in its name.
constexpr std::size_t min_answered_query_bytes = 512;
// Bytes of an answer body before its advert (the advert length).
constexpr std::size_t answer_fixed_bytes = 2;
// The largest advert an answer may carry: an outlet's declaration without its description.
constexpr std::size_t max_advert_bytes = 16384;
// The largest well-formed answer datagram, and so the largest discovery datagram.
constexpr std::size_t max_answer_bytes = header_bytes + answer_fixed_bytes + max_advert_bytes;

// The message kind in byte 5 of the header.
enum class message_kind : std::uint8_t { query = 1, answer = 2 };

// A decoded query. value points into the buffer it was parsed from.
struct query_message {
  std::uint64_t query_id = 0;
  stream_property property = stream_property::any;
  std::string_view value;
  // Set on the copy a responder forwards to the other outlets of its host; origin is the asker.
  bool relayed = false;
  ipv4_endpoint origin;
  // Zero bytes after the value (see min_answered_query_bytes).
  std::size_t padding = 0;
};

// A decoded answer. advert points into the buffer it was parsed from.
struct answer_message {
  std::uint64_t query_id = 0;
  std::string_view advert;
};

using query_parse_result = parse_result<query_message>;
using answer_parse_result = parse_result<answer_message>;

// Returns the query in data[0, size), or the reason it is refused.
query_parse_result parse_query(const std::uint8_t* data, std::size_t size) noexcept;

// Returns the answer in data[0, size), or the reason it is refused.
answer_parse_result parse_answer(const std::uint8_t* data, std::size_t size) noexcept;

// Writes the query into out[0, capacity); returns the bytes written, or 0 when the message
// breaks a limit (value too long, value with `any`, zero origin port, longer than
// max_query_bytes with its padding) or does not fit.
std::size_t encode_query(const query_message& message, std::uint8_t* out,
                         std::size_t capacity) noexcept;

// Writes the answer into out[0, capacity); returns the bytes written, or 0 when the advert is
// empty, longer than max_advert_bytes, or does not fit.
std::size_t encode_answer(const answer_message& message, std::uint8_t* out,
                          std::size_t capacity) noexcept;

// Overwrites the query id of an encoded datagram of at least header_bytes.
void patch_query_id(std::uint8_t* datagram, std::uint64_t query_id) noexcept;

}  // namespace navo::detail::discovery
