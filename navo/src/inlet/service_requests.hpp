#pragma once

// The inlet's end of an outlet's service socket: requests out, answers in, over the frames
// wire/service_protocol.hpp encodes and parses for both ends. Internal to the library.

#include <cstdint>
#include <optional>
#include <vector>

#include <zmq.hpp>

#include "wire/service_protocol.hpp"

namespace navo::detail {

// Sends a request for the stream with that key; a full socket drops it (requests are asked
// again).
void send_request(zmq::socket_t& dealer, std::uint64_t key, const service_request_body& request);

// Returns the next answer waiting on the dealer, passing over malformed ones; nothing when
// none waits. The answer's views point into `frames`, which it fills.
std::optional<service_answer> receive_answer(zmq::socket_t& dealer,
                                             std::vector<zmq::message_t>& frames);

}  // namespace navo::detail
