#pragma once

// The requests of an outlet's service socket and their answers, for both ends
// (docs/wire-protocol.md, "Requests"). A request is two frames: its name, and a payload led by
// the stream's key, so that an outlet reached by mistake (its port reused) ignores it. An
// answer repeats the name and carries a payload of its own, without the key. The history
// request's own bytes and the parts of its answer are laid out in wire/history_codec.hpp.
// Internal to the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/history_codec.hpp"

namespace navo::detail {

// The largest request an outlet accepts (the socket refuses larger ones).
constexpr std::int64_t max_request_bytes = 4096;
// A request's payload starts with the stream key (wire/sample_codec.hpp, stream_key()).
constexpr std::size_t request_key_bytes = 8;
// The payload of a subscribed notice after the key: token and proof, then the data
// connection's local tcp port (2 bytes) or, over a local socket, its inode (8 bytes).
constexpr std::size_t tcp_notice_bytes = 18;
constexpr std::size_t local_notice_bytes = 24;

enum class service_request : std::uint8_t { info, time, sync, subscribed, history };

// Returns the request's name as its first frame carries it ("info", "time", "sync",
// "subscribed", "history"); its answer carries the same name.
std::string_view request_name(service_request request) noexcept;
// Returns the request a name frame names, or nothing for any other text.
std::optional<service_request> request_named(std::string_view name) noexcept;

// The requests, each with what its payload carries after the key.
struct info_request {};  // the full declaration
struct time_request {    // a clock probe
  double sent = 0.0;     // t0: the consumer's local_clock() when it sent the probe
};
struct sync_request {  // a sync marker on the data socket
  std::uint64_t token = 0;
};
// A consumer received its sync marker; names its data connection and repeats the marker's
// proof. Not answered.
struct subscribed_notice {
  std::uint64_t token = 0;
  std::uint64_t proof = 0;
  bool local = false;       // the data connection is a local socket, named by inode
  std::uint16_t port = 0;   // tcp: the local port of the consumer's data connection
  std::uint64_t inode = 0;  // local: the inode of the consumer's end of it
};
// history_request (wire/history_codec.hpp): what the consumer asks of the kept samples.
using service_request_body =
    std::variant<info_request, time_request, sync_request, subscribed_notice, history_request>;

// A request or an answer as it goes out: its name frame and its payload frame.
struct service_frames {
  std::string_view name;
  std::string payload;
};

// Returns the frames a consumer sends for the stream with that key.
service_frames encode_request(std::uint64_t key, const service_request_body& request);

// Parses a request's frames for the stream with that key; nothing for another stream's key,
// an unknown name or a payload of the wrong size or contents. Never reads outside
// [payload, payload + size).
std::optional<service_request_body> parse_request(std::string_view name, const void* payload,
                                                  std::size_t size, std::uint64_t key);

// The answers, each with its payload.
struct info_answer {  // the full declaration, description included, as XML
  std::string_view xml;
};
struct time_answer {  // t0 echoed, the outlet's clock on receipt (t1) and when it answered (t2)
  double sent = 0.0;
  double received = 0.0;
  double answered = 0.0;
};
struct sync_answer {  // the token: the marker has been sent
  std::uint64_t token = 0;
};
struct history_answer {  // one part of the answer (wire/history_codec.hpp, parse_history_part)
  const void* data = nullptr;
  std::size_t size = 0;
};
using service_answer = std::variant<info_answer, time_answer, sync_answer, history_answer>;

// Returns the frames an outlet sends back (the declaration copied). A history answer's parts
// go out as encode_history_answer() made them, each after the name request_name(history).
service_frames encode_answer(const info_answer& answer);
service_frames encode_answer(const time_answer& answer);
service_frames encode_answer(const sync_answer& answer);

// Parses an answer's frames; nothing for an unknown name or a payload of the wrong size. The
// views in the result point into the payload. Never reads outside [payload, payload + size).
std::optional<service_answer> parse_answer(std::string_view name, const void* payload,
                                           std::size_t size);

}  // namespace navo::detail
