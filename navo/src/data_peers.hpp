#pragma once

// Who is on an outlet's data socket. The socket is an XPUB in manual mode: a subscription
// takes effect only once the outlet accepts it, and the outlet accepts exactly the one an
// inlet sends (everything, the empty topic). The connections come from the socket's monitor;
// a connection becomes a consumer once its inlet proves, over the service socket, that it
// received its sync marker. A peer that sends the data socket more than an inlet ever does
// is cut off, so no peer can grow the producer's memory or slow its pushes.
// Internal to the library.

#include <cstddef>
#include <cstdint>
#include <map>

#include <zmq.hpp>

#include "platform/udp_socket.hpp"

namespace navo::detail {

// The largest message a peer may send the data socket. It must admit the connection's
// handshake; subscriptions beyond the empty one are refused anyway.
constexpr std::int64_t max_data_inbound_message_bytes = 512;
// An inlet sends its data connection the handshake and one subscription, well under this;
// a connection that received more is cut.
constexpr std::uint64_t max_data_inbound_bytes = 4096;

class data_peers {
 public:
  // Sets the options that make socket (an XPUB, not yet bound) accept subscriptions only
  // through accept_subscriptions() and refuse large messages.
  static void configure(zmq::socket_t& socket);

  // Reads every subscription waiting on the socket, accepts the empty one and refuses the
  // rest, cutting the connections that sent too much. The caller owns the socket's lock.
  // Returns how many subscriptions were refused.
  std::size_t accept_subscriptions(zmq::socket_t& socket);

  // Records a monitor event of the data socket: value is the connection's descriptor.
  void on_event(std::uint16_t event, int fd);

  // Marks the connection whose peer is at `peer` as a consumer; returns false when no open
  // connection comes from there.
  bool confirm(const ipv4_endpoint& peer);

  // Returns the number of open connections, and of consumers among them.
  std::size_t connections() const noexcept { return open_.size(); }
  std::size_t consumers() const noexcept;
  // Returns how many connections were cut for sending too much.
  std::uint64_t cut_count() const noexcept { return cut_; }

 private:
  struct connection {
    ipv4_endpoint peer;
    bool consumer = false;
  };
  void cut_talkative();

  std::map<int, connection> open_;  // by descriptor, from ACCEPTED until DISCONNECTED
  std::uint64_t cut_ = 0;
};

}  // namespace navo::detail
