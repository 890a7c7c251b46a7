#pragma once

// The history request of the service socket and its answer (docs/wire-protocol.md,
// "History"). Internal to the library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "parse_result.hpp"

namespace navo::detail {

inline constexpr std::uint8_t history_format_version = 1;
// The request's payload after the stream key.
constexpr std::size_t history_request_bytes = 40;
constexpr std::size_t history_reply_header_bytes = 32;
// An answer part is closed once its messages pass this size (a part holds at least one).
constexpr std::size_t history_part_bytes = std::size_t{1} << 20;
constexpr std::size_t max_history_parts = 65535;

enum class history_mode : std::uint8_t { all = 1, since = 2 };

// What a consumer asks: the kept samples numbered from from_seq up to (not including)
// until_seq, and with mode since only those in messages holding a stamp at or after `since`.
struct history_request {
  history_mode mode = history_mode::all;
  std::uint64_t from_seq = 0;
  std::uint64_t until_seq = 0;
  double since = 0.0;
  std::uint64_t id = 0;  // chosen by the consumer; every part of the answer repeats it
};

// Returns the request's payload (after the key).
std::string encode_history_request(const history_request& request);
// Parses a request's payload (after the key); refused for anything but a valid one of this
// format version. Never reads outside [data, data + size).
parse_result<history_request> parse_history_request(const void* data, std::size_t size);

// What the outlet says about its history in every part of an answer.
struct history_state {
  std::uint64_t oldest_kept = 0;  // the number of its oldest kept sample, or its next when none
  // The number of the first sample the request asked for, kept or not: from_seq for mode all,
  // and for mode since the first in a message holding a stamp at or after `since` (0 when
  // the outlet no longer knows). What lies between it and the first sample sent was missed.
  std::uint64_t asked_from = 0;
};

// One part of an answer: the outlet's state, then whole data messages (kind 1, as on the
// data socket), in order.
struct history_part_message {
  std::uint64_t id = 0;
  std::uint16_t index = 0;
  bool last = false;
  history_state state;
  std::vector<std::pair<const unsigned char*, std::size_t>> messages;  // point into the part
};
using history_part = parse_result<history_part_message>;

// Builds the parts answering `id`, packing `messages` in order; at least one part, none
// past max_history_parts (later messages are left out).
std::vector<std::string> encode_history_answer(std::uint64_t id, const history_state& state,
                                               const std::vector<const std::string*>& messages);
// Parses one part; never throws for bad input, never reads outside [data, data + size). The
// messages inside are checked only for their framing; the data-message parser checks each.
history_part parse_history_part(const void* data, std::size_t size);

}  // namespace navo::detail
