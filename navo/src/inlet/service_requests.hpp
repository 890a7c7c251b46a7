#pragma once

// The requests an inlet sends on an outlet's service socket and the replies it reads there
// (docs/wire-protocol.md, "Requests"): the one place of the inlet that encodes and parses
// them. Internal to the library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zmq.hpp>

#include "stream_info_impl.hpp"

namespace navo::detail {

// Sends a request, its payload led by the stream's key: an outlet that is not the one we
// look for (its port reused) ignores it. A full socket drops it; requests are asked again.
void send_request(zmq::socket_t& dealer, std::uint64_t key, const char* request,
                  std::string_view payload = {});

// The payloads of the requests that carry one.
std::string sync_payload(std::uint64_t token);
std::string time_payload(double sent_at);
// The subscribed notice: the sync token and the marker's proof, then the data connection's
// local inode (a local socket) or else its tcp port (0 when unknown).
std::string subscribed_payload(std::uint64_t token, std::uint64_t proof,
                               std::optional<std::uint64_t> local_inode,
                               std::optional<std::uint16_t> local_port);

// One reply of the service socket: the request it answers and its payload.
struct service_reply {
  std::string request;
  zmq::message_t payload;
};

// Returns the next reply waiting on the dealer, passing over malformed ones; nothing when
// none waits.
std::optional<service_reply> receive_reply(zmq::socket_t& dealer);

// An answer to a time probe: when it was sent (local), received and answered (the outlet's).
struct time_answer {
  double sent_at = 0.0, received_at = 0.0, answered_at = 0.0;
};
std::optional<time_answer> parse_time_answer(const zmq::message_t& payload);

// Returns the declaration an info reply carries, or nothing when it does not parse.
std::unique_ptr<stream_info_impl> parse_info_answer(const zmq::message_t& payload);

}  // namespace navo::detail
