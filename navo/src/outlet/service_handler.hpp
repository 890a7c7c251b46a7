#pragma once

// An outlet's service socket (a ROUTER): reads the consumers' requests (wire/service_protocol.hpp)
// and answers them: the full declaration, clock probes, sync markers (through the consumers'
// accounting), the kept history; the subscribed notices go to the accounting. The outlet's
// loop (outlet_loop.hpp) serves it. Internal to the library.

#include <cstdint>
#include <string>

#include <zmq.hpp>

#include "outlet/consumers.hpp"
#include "outlet/sample_sender.hpp"
#include "wire/history_codec.hpp"

namespace navo::detail {

class service_handler {
 public:
  // Answers on `socket` for the stream with that key, declared in full as `full_xml`.
  service_handler(zmq::socket_t& socket, std::uint64_t key, std::string full_xml,
                  sample_sender& sender, outlet_consumers& consumers);

  // Handles every request waiting on the socket.
  void serve();

 private:
  void answer_history(const zmq::message_t& identity, zmq::message_t& request_frame,
                      const history_request& asked);

  zmq::socket_t& socket_;
  const std::uint64_t key_;
  const std::string full_xml_;
  sample_sender& sender_;
  outlet_consumers& consumers_;
};

}  // namespace navo::detail
