#include "inlet/service_requests.hpp"

#include <array>
#include <iterator>
#include <vector>

#include <zmq_addon.hpp>

#include "wire/bytes.hpp"

namespace navo::detail {

void send_request(zmq::socket_t& dealer, std::uint64_t key, const char* request,
                  std::string_view payload) {
  std::string keyed;
  put_le(keyed, key);
  keyed += payload;
  std::array<zmq::const_buffer, 2> frames = {zmq::buffer(std::string_view(request)),
                                             zmq::buffer(keyed)};
  (void)zmq::send_multipart(dealer, frames, zmq::send_flags::dontwait);
}

std::string sync_payload(std::uint64_t token) {
  std::string p;
  put_le(p, token);
  return p;
}

std::string time_payload(double sent_at) {
  std::string p;
  put_le(p, sent_at);
  return p;
}

std::string subscribed_payload(std::uint64_t token, std::uint64_t proof,
                               std::optional<std::uint64_t> local_inode,
                               std::optional<std::uint16_t> local_port) {
  std::string p;
  put_le(p, token);
  put_le(p, proof);
  if (local_inode) {
    put_le(p, *local_inode);
  } else {
    put_le(p, local_port.value_or(0));
  }
  return p;
}

std::optional<service_reply> receive_reply(zmq::socket_t& dealer) {
  for (;;) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(dealer, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
      return std::nullopt;
    }
    if (frames.size() != 2) continue;
    return service_reply{frames[0].to_string(), std::move(frames[1])};
  }
}

std::optional<time_answer> parse_time_answer(const zmq::message_t& payload) {
  if (payload.size() != 24) return std::nullopt;
  const auto* p = payload.data<unsigned char>();
  return time_answer{get_le<double>(p), get_le<double>(p + 8), get_le<double>(p + 16)};
}

std::unique_ptr<stream_info_impl> parse_info_answer(const zmq::message_t& payload) {
  auto impl = std::make_unique<stream_info_impl>();
  if (!parse_info(payload.data<char>(), payload.size(), *impl).ok) return nullptr;
  return impl;
}

}  // namespace navo::detail
