/*
 * Exchanges two-frame messages, a name and then a payload, with a service socket, and neither
 * direction waits on the dealer.
 */
#include "inlet/service_requests.hpp"

#include <array>
#include <iterator>

#include <zmq_addon.hpp>

namespace navo::detail {

void send_request(zmq::socket_t& dealer, std::uint64_t key, const service_request_body& request) {
  const service_frames out = encode_request(key, request);
  // These buffers only view the encoded frames, so `out` must outlive the send.
  std::array<zmq::const_buffer, 2> frames = {zmq::buffer(out.name), zmq::buffer(out.payload)};
  (void)zmq::send_multipart(dealer, frames, zmq::send_flags::dontwait);
}

std::optional<service_answer> receive_answer(zmq::socket_t& dealer,
                                             std::vector<zmq::message_t>& frames) {
  for (;;) {
    // Receiving appends, so a skipped message's frames would spoil the count below; clearing also
    // ends the views of an earlier answer.
    frames.clear();
    if (!zmq::recv_multipart(dealer, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
      return std::nullopt;
    }
    if (frames.size() != 2) continue;
    if (std::optional<service_answer> answer =
            parse_answer(frames[0].to_string_view(), frames[1].data(), frames[1].size())) {
      return answer;
    }
  }
}

}  // namespace navo::detail
