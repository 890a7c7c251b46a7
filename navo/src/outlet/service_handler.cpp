#include "outlet/service_handler.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <zmq_addon.hpp>

#include "navo/clock.hpp"
#include "platform/udp_socket.hpp"
#include "wire/service_protocol.hpp"

namespace navo::detail {

namespace {

// Returns the address ZeroMQ gives the connection a message came over, or "".
std::string_view peer_address(zmq::message_t& frame) {
  const char* address = frame.gets("Peer-Address");
  return address != nullptr ? address : "";
}

}  // namespace

service_handler::service_handler(zmq::socket_t& socket, std::uint64_t key, std::string full_xml,
                                 sample_sender& sender, outlet_consumers& consumers)
    : socket_(socket),
      key_(key),
      full_xml_(std::move(full_xml)),
      sender_(sender),
      consumers_(consumers) {}

void service_handler::serve() {
  for (;;) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(socket_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
      return;
    }
    const double received = local_clock();
    // identity, request, payload; a request for another stream gets no answer.
    if (frames.size() != 3) continue;
    const std::optional<service_request_body> request =
        parse_request(frames[1].to_string_view(), frames[2].data(), frames[2].size(), key_);
    if (!request) continue;
    service_frames reply;
    if (std::holds_alternative<info_request>(*request)) {
      reply = encode_answer(info_answer{full_xml_});
    } else if (const auto* probe = std::get_if<time_request>(&*request)) {
      reply = encode_answer(time_answer{probe->sent, received, local_clock()});
    } else if (const auto* sync = std::get_if<sync_request>(&*request)) {
      consumers_.sync(sync->token);
      reply = encode_answer(sync_answer{sync->token});
    } else if (const auto* asked = std::get_if<history_request>(&*request)) {
      answer_history(frames[0], frames[2], *asked);
      continue;  // answered in parts of its own
    } else if (const auto* notice = std::get_if<subscribed_notice>(&*request)) {
      consumers_.confirm(*notice, peer_address(frames[2]));
      continue;  // a notice, not a question
    }
    std::array<zmq::const_buffer, 3> out = {zmq::buffer(frames[0].data(), frames[0].size()),
                                            zmq::buffer(reply.name), zmq::buffer(reply.payload)};
    (void)zmq::send_multipart(socket_, out, zmq::send_flags::dontwait);
  }
}

// Sends the kept samples a consumer asks for, over this socket: for a private stream the same
// authenticated channel as its other requests, which a refused peer never reaches.
void service_handler::answer_history(const zmq::message_t& identity, zmq::message_t& request_frame,
                                     const history_request& asked) {
  // A local socket's peer is on this host; its address reads "...:uid:gid:pid".
  const std::uint32_t asker =
      platform::parse_ipv4(std::string(peer_address(request_frame))).value_or(0x7F000001u);
  const std::vector<std::string> parts = sender_.answer_history(asked, asker);
  const std::string_view name = request_name(service_request::history);
  for (const std::string& part : parts) {
    std::array<zmq::const_buffer, 3> out = {zmq::buffer(identity.data(), identity.size()),
                                            zmq::buffer(name), zmq::buffer(part)};
    // A part the socket cannot take now is dropped; the consumer asks again.
    (void)zmq::send_multipart(socket_, out, zmq::send_flags::dontwait);
  }
}

}  // namespace navo::detail
