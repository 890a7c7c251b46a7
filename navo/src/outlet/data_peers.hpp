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
// end, and by the process that made it.
//
// A connection counts as a consumer only once ZeroMQ's handshake on it has completed and a
// notice named it with a proof of its own. The socket monitor reports a completed handshake
// without saying for which connection, so the completions are matched to the connections
// whose handshake is still open: when as many completed as are open, all of them did; a
// connection that closes after a failed handshake never did; and one still open past the
// socket's handshake limit did, or ZeroMQ would have closed it. Each sync marker carries a
// proof of its own, good for one notice, and only for a connection accepted before the marker
// was sent, so a proof learnt once can neither be replayed nor lent to a bare connection. Only the
// producer's own user reaches the local sockets (their directory is private), so those connections
// are not cut for what they send; the size limit and the refusal of other subscriptions hold for
// them too. Internal to the library.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <zmq.hpp>

#include "platform/udp_socket.hpp"
#include "steady_time.hpp"

namespace navo::detail {

// The largest message a peer may send the data socket. It must admit the connection's
// handshake; subscriptions beyond the empty one are refused anyway.
constexpr std::int64_t max_data_inbound_message_bytes = 512;
// An inlet sends its data connection the handshake and one subscription, well under this;
// a connection that received more is cut.
constexpr std::uint64_t max_data_inbound_bytes = 4096;
// How long a data connection may take to complete ZeroMQ's handshake before the socket
// closes it; one open longer has completed it.
constexpr std::chrono::milliseconds data_handshake_limit{10000};
// The monitor events data_peers reads.
constexpr int data_monitor_events =
    ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
// How many sync markers' proofs wait for their notice at most; the oldest is forgotten.
constexpr std::size_t max_outstanding_proofs = 256;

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

  // Records a monitor event of the data socket (value: the connection's descriptor, for
  // those events that name one) at `now`.
  void on_event(std::uint16_t event, int fd, steady_time now);
  // Takes connections open past the handshake limit as having completed it.
  void settle(steady_time now);

  // Returns the proof the sync marker for `token` carries: the one already issued for that
  // token, or a fresh one. Valid for the connections accepted until now.
  std::uint64_t issue_proof(std::uint64_t token);
  // Spends the proof issued for `token`: returns the latest connection it is valid for when
  // `proof` is it, nothing otherwise. Either way the token's proof is gone.
  std::optional<std::uint64_t> redeem_proof(std::uint64_t token, std::uint64_t proof);

  // Marks the tcp connection whose peer is at `peer`, accepted no later than `latest`, as a
  // consumer; returns false when no open connection comes from there.
  bool confirm(const ipv4_endpoint& peer, std::uint64_t latest);
  // Marks the local connection of process `pid` whose far end is the socket with inode
  // `inode`, accepted no later than `latest`, as a consumer; returns false when there is
  // none. Where the system does not name a connection's far end, one of that process's local
  // connections not yet confirmed counts.
  bool confirm_local(pid_t pid, std::uint64_t inode, std::uint64_t latest);

  // Returns the number of open connections, of those that completed the handshake, and of
  // consumers among them (handshake completed, proof shown).
  std::size_t connections() const noexcept { return open_.size(); }
  std::size_t handshaken() const noexcept;
  std::size_t consumers() const noexcept;
  // Returns how many connections were cut for sending too much.
  std::uint64_t cut_count() const noexcept { return cut_; }

 private:
  struct connection {
    bool local = false;
    ipv4_endpoint peer;                       // tcp
    pid_t pid = 0;                            // local: the process that connected
    std::optional<std::uint64_t> peer_inode;  // local: the inlet's end, when the system says
    std::uint64_t serial = 0;                 // the order it was accepted in, from 1
    steady_time accepted_at;
    bool handshaken = false;  // ZeroMQ's handshake completed
    bool consumer = false;    // a notice with a proof named it
  };
  struct outstanding_proof {
    std::uint64_t proof = 0;
    std::uint64_t latest = 0;  // the last connection accepted when its marker was sent
  };
  void cut_talkative();
  void attribute_handshakes();

  std::map<int, connection> open_;  // by descriptor, from ACCEPTED until DISCONNECTED
  std::uint64_t cut_ = 0;
  std::uint64_t accepted_ = 0;         // serial of the last accepted connection
  std::size_t completions_ = 0;        // handshakes completed by open connections not yet known
  bool failure_before_close_ = false;  // the last event was a failed handshake
  std::map<std::uint64_t, outstanding_proof> proofs_;  // by token
  std::vector<std::uint64_t> proof_order_;             // tokens, oldest first
};

}  // namespace navo::detail
