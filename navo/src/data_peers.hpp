#pragma once

// Who is on an outlet's data socket. The socket is an XPUB in manual mode: a subscription
// takes effect only once the outlet accepts it, and the outlet accepts exactly the one an
// inlet sends (everything, the empty topic). The connections come from the socket's monitor;
// a connection becomes a consumer once its inlet proves, over the service socket, that it
// received its sync marker. A peer that sends the data socket more than an inlet ever does
// is cut off, so no peer can grow the producer's memory or slow its pushes.
//
// A tcp connection is known by its peer's address and port. A local (ipc) connection has
// neither: it is known by the inode of the inlet's end of it, which the kernel names to this
// end, and by the process that made it. Only the producer's own user reaches the local
// sockets (their directory is private), so those connections are not cut for what they
// send; the size limit and the refusal of other subscriptions hold for them too.
// Internal to the library.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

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
  struct tally {
    std::size_t accepted = 0;
    std::size_t refused = 0;
  };
  tally accept_subscriptions(zmq::socket_t& socket);

  // Records a monitor event of the data socket: value is the connection's descriptor.
  void on_event(std::uint16_t event, int fd);

  // Marks the tcp connection whose peer is at `peer` as a consumer; returns false when no
  // open connection comes from there.
  bool confirm(const ipv4_endpoint& peer);
  // Marks the local connection of process `pid` whose far end is the socket with inode
  // `inode` as a consumer; returns false when there is none. Where the system does not name
  // a connection's far end, one of that process's local connections not yet confirmed counts.
  bool confirm_local(pid_t pid, std::uint64_t inode);

  // Returns the number of open connections, and of consumers among them.
  std::size_t connections() const noexcept { return open_.size(); }
  std::size_t consumers() const noexcept;
  // Returns how many connections were cut for sending too much.
  std::uint64_t cut_count() const noexcept { return cut_; }

 private:
  struct connection {
    bool local = false;
    ipv4_endpoint peer;                       // tcp
    pid_t pid = 0;                            // local: the process that connected
    std::optional<std::uint64_t> peer_inode;  // local: the inlet's end, when the system says
    bool consumer = false;
  };
  void cut_talkative();

  std::map<int, connection> open_;  // by descriptor, from ACCEPTED until DISCONNECTED
  std::uint64_t cut_ = 0;
};

}  // namespace navo::detail
