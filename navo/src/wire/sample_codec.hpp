#pragma once

// The messages of the data socket: samples, heartbeats, sync markers and the end of a
// stream (docs/wire-protocol.md, "Samples"). Internal to the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "navo/common.hpp"
#include "navo/value_kind.hpp"
#include "parse_result.hpp"

namespace navo::detail {

enum class message_kind : std::uint8_t {
  samples = 1,        // one or more samples
  end_of_stream = 2,  // the outlet is closing; seq is the next one it would have sent
  heartbeat = 3,      // the outlet lives; seq is the next one it will send
  sync = 4,           // answers a consumer's sync request; carries its token and a proof
};

constexpr std::size_t header_bytes = 24;
// Largest data message the library sends or accepts.
constexpr std::size_t max_message_bytes = std::size_t{64} << 20;

// Returns the key that marks every message and request of the stream with that uid, so that
// a socket which reaches another stream (a port reused after a producer went away) is told
// apart from its own.
std::uint64_t stream_key(const std::string& uid) noexcept;

// Builds one data message, its memory reserved up front for expected_samples numeric samples.
// It is built in `buffer`, whose contents are dropped and whose memory is reused: handing it
// the one take() returned for the last message builds the next without allocating.
class message_builder {
 public:
  message_builder(message_kind kind, channel_format_t format, std::int32_t channel_count,
                  std::uint64_t key, std::uint64_t seq, std::size_t expected_samples = 0,
                  std::string buffer = {});
  // Appends one sample of channel_count values of type `kind` read from `values`,
  // converting numbers to the stream's format. The caller has checked kind against format.
  void add_sample(double timestamp, value_kind kind, const void* values);
  // Appends a consumer's sync token and the outlet's proof of delivery (sync messages only).
  void add_token(std::uint64_t token, std::uint64_t proof);
  std::size_t sample_count() const noexcept { return count_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  // Returns the finished message; the builder is left empty.
  std::string take();

 private:
  std::string bytes_;
  channel_format_t format_;
  std::int32_t channel_count_;
  std::size_t count_ = 0;
};

// One received sample, values still in the stream's format.
struct received_sample {
  std::uint64_t seq = 0;
  double timestamp = 0.0;
  std::string bytes;                 // numeric formats: channel_count little-endian values
  std::vector<std::string> strings;  // text format
};

// A data message's contents.
struct data_message {
  message_kind kind = message_kind::samples;
  std::uint64_t seq = 0;    // first sample's sequence number, or the next one
  std::uint64_t token = 0;  // sync messages: the consumer's token
  std::uint64_t proof = 0;  // sync messages: what the consumer repeats to show it got the marker
  std::vector<received_sample> samples;
};

// A parsed data message, or why it was dropped.
using parsed_message = parse_result<data_message>;

// Parses a data message of the stream with that key, format and channel count; never throws
// for bad input, never reads outside [data, data + size).
parsed_message parse_message(const void* data, std::size_t size, std::uint64_t key,
                             channel_format_t format, std::int32_t channel_count);

// A data message's header, checked against the stream, and the body that follows it; a
// reader that must know the kind before it decides how to take the body reads it once
// (read_header) and hands it on (parse_body, single_sample).
struct message_header {
  parse_status status = parse_status::truncated;  // ok, or why the message is dropped
  std::size_t offset = 0;                         // where, when refused
  const char* detail = "";                        // a closer text, when refused
  message_kind kind = message_kind::samples;
  std::uint16_t count = 0;  // samples in the message
  std::uint64_t seq = 0;    // first sample's sequence number, or the next one
  const unsigned char* body = nullptr;
  std::size_t body_size = 0;

  bool ok() const noexcept { return status == parse_status::ok; }
};

// Reads and checks the header of a data message of the stream with that key, format and
// channel count; never reads outside [data, data + size).
message_header read_header(const void* data, std::size_t size, std::uint64_t key,
                           channel_format_t format, std::int32_t channel_count);
// Parses the body of a message whose header read_header() read, as parse_message does.
parsed_message parse_body(const message_header& header, channel_format_t format,
                          std::int32_t channel_count);

// The one sample of a samples message, its values still in the message, in the stream's
// (numeric) format.
struct sample_view {
  std::uint64_t seq = 0;
  double timestamp = 0.0;
  const unsigned char* values = nullptr;  // channel_count little-endian values
};

// Returns the sample of a samples message that holds exactly one sample of a numeric stream,
// checked as parse_message checks it; nothing for any other message (parse_message then says
// what it is). The view points into the message.
std::optional<sample_view> single_sample(const void* data, std::size_t size, std::uint64_t key,
                                         channel_format_t format, std::int32_t channel_count);
// As above, for a message whose header read_header() read.
std::optional<sample_view> single_sample(const message_header& header, channel_format_t format,
                                         std::int32_t channel_count);

// Converts channel_count little-endian values of a numeric format into values of `kind` at
// out. The caller has checked kind against format.
void convert_values(const unsigned char* values, channel_format_t format,
                    std::int32_t channel_count, value_kind kind, void* out);

// Converts a received sample into `capacity` values of type `kind` at out.
// Returns false when text meets numbers.
bool convert_sample(const received_sample& sample, channel_format_t format,
                    std::int32_t channel_count, value_kind kind, void* out);

// Returns true when values of `kind` can be pushed into or pulled from a stream of `format`.
bool compatible(value_kind kind, channel_format_t format) noexcept;

}  // namespace navo::detail
