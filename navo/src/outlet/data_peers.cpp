/*
 * Keeps a table of the data socket's open connections by descriptor and works out which have
 * finished the handshake and which are consumers. Monitor events add and drop entries; a proof
 * records how many connections had been accepted at its issue, so redeeming it confirms no later
 * one. Nothing here locks: outlet_consumers holds its mutex around its calls.
 */
#include "outlet/data_peers.hpp"

#include <algorithm>

#include "platform/local_peer.hpp"
#include "platform/tcp_peer.hpp"
#include "steady_time.hpp"
#include "transport.hpp"

namespace navo::detail {

void data_peers::configure(zmq::socket_t& socket) {
  // In manual mode a subscription takes effect when accept_subscriptions() sets it, not on
  // arrival.
  socket.set(zmq::sockopt::xpub_manual, 1);
  socket.set(zmq::sockopt::handshake_ivl, static_cast<int>(data_handshake_limit.count()));
  socket.set(zmq::sockopt::maxmsgsize, max_data_inbound_message_bytes);
  // Inbound, a data connection carries subscriptions only; a short queue keeps what a
  // flooding peer has in flight small until it is cut.
  socket.set(zmq::sockopt::rcvhwm, 16);
}

data_peers::tally data_peers::accept_subscriptions(zmq::socket_t& socket) {
  tally counted;
  for (;;) {
    zmq::message_t message;
    if (!socket.recv(message, zmq::recv_flags::dontwait)) break;
    const auto* bytes = message.data<unsigned char>();
    // Two bytes such as 1 and 'a' name a topic: that is counted as refused and not applied.
    if (message.size() == 1 && bytes[0] == 1) {
      // The subscription applies to the connection it came from.
      socket.set(zmq::sockopt::subscribe, "");
      ++counted.accepted;
    } else if (!(message.size() == 1 && bytes[0] == 0)) {
      // The empty unsubscription is what the socket reports for a connection that closed.
      ++counted.refused;
    }
  }
  if (counted.refused > 0) cut_talkative();
  return counted;
}

void data_peers::on_event(std::uint16_t event, int fd, steady_time now) {
  // Read and cleared on every event, so a failure counts just for a close that directly follows
  // it.
  const bool failed = failure_before_close_;
  failure_before_close_ = false;
  if (event == ZMQ_EVENT_ACCEPTED) {
    connection c;
    if (const auto peer = platform::tcp_peer(fd)) {
      c.peer = *peer;
    } else if (const auto pid = platform::local_peer_pid(fd)) {
      c.local = true;
      c.pid = *pid;
      c.peer_inode = platform::local_peer_inode(fd);
    }
    c.serial = ++accepted_;
    c.accepted_at = now;
    open_[fd] = c;
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    const auto it = open_.find(fd);
    if (it == open_.end()) return;
    // Closed without a failed handshake just before: its handshake had completed.
    if (!it->second.handshaken && !failed && completions_ > 0) --completions_;
    open_.erase(it);
    attribute_handshakes();
  } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    ++completions_;
    attribute_handshakes();
  } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL ||
             event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
             event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
    failure_before_close_ = true;
  }
}

// Success events carry no descriptor, so they are counted until they match the number pending.
// With two pending, one success marks neither and a second marks both; if one closes after a
// failure instead, the single success marks the other.
void data_peers::attribute_handshakes() {
  std::size_t pending = 0;
  for (const auto& entry : open_) pending += entry.second.handshaken ? 0 : 1;
  if (pending == 0 || completions_ < pending) return;
  for (auto& entry : open_) entry.second.handshaken = true;
  completions_ = 0;
}

// The socket drops handshakes that outlast this same limit, so a connection still open past it is
// taken as finished. It uses up one counted success, which could otherwise be credited to a newer
// connection.
void data_peers::settle(steady_time now) {
  for (auto& [fd, c] : open_) {
    if (c.handshaken || now - c.accepted_at <= data_handshake_limit) continue;
    c.handshaken = true;
    if (completions_ > 0) --completions_;
  }
  attribute_handshakes();
}

// A token asked for again keeps its proof, so markers already sent still match, while latest rises
// to cover newer connections. proofs_ and proof_order_ must hold the same tokens.
std::uint64_t data_peers::issue_proof(std::uint64_t token) {
  const auto it = proofs_.find(token);
  if (it != proofs_.end()) {
    it->second.latest = accepted_;
    return it->second.proof;
  }
  if (proof_order_.size() >= max_outstanding_proofs) {
    proofs_.erase(proof_order_.front());
    proof_order_.erase(proof_order_.begin());
  }
  const std::uint64_t proof = random_u64();
  proofs_[token] = {proof, accepted_};
  proof_order_.push_back(token);
  return proof;
}

std::optional<std::uint64_t> data_peers::redeem_proof(std::uint64_t token, std::uint64_t proof) {
  const auto it = proofs_.find(token);
  if (it == proofs_.end()) return std::nullopt;
  // Copied because the entry is erased before the comparison: a wrong proof uses up the token too.
  const outstanding_proof issued = it->second;
  proofs_.erase(it);
  proof_order_.erase(std::find(proof_order_.begin(), proof_order_.end(), token));
  if (issued.proof != proof) return std::nullopt;
  return issued.latest;
}

// With latest at 3, a connection with serial 4 is passed over even if address and port match.
bool data_peers::confirm(const ipv4_endpoint& peer, std::uint64_t latest) {
  for (auto& [fd, c] : open_) {
    if (!c.local && c.peer.address == peer.address && c.peer.port == peer.port &&
        c.serial <= latest) {
      c.consumer = true;
      return true;
    }
  }
  return false;
}

bool data_peers::confirm_local(pid_t pid, std::uint64_t inode, std::uint64_t latest) {
  connection* unnamed = nullptr;
  for (auto& [fd, c] : open_) {
    if (!c.local || c.pid != pid || c.serial > latest) continue;
    if (c.peer_inode) {
      if (*c.peer_inode != inode) continue;
      c.consumer = true;
      return true;
    }
    // Without a known inode, the first connection of the process not yet a consumer is the
    // fallback, used once the whole table shows no inode match. Two such connections take two
    // notices.
    if (!c.consumer && unnamed == nullptr) unnamed = &c;
  }
  if (unnamed == nullptr) return false;
  unnamed->consumer = true;
  return true;
}

std::size_t data_peers::handshaken() const noexcept {
  std::size_t n = 0;
  for (const auto& entry : open_) n += entry.second.handshaken ? 1 : 0;
  return n;
}

std::size_t data_peers::consumers() const noexcept {
  std::size_t n = 0;
  for (const auto& entry : open_) {
    // A notice can be redeemed before the handshake is attributed; the connection counts once both
    // hold.
    n += entry.second.consumer && entry.second.handshaken ? 1 : 0;
  }
  return n;
}

void data_peers::cut_talkative() {
  for (auto& [fd, c] : open_) {
    if (c.local) continue;
    const auto received = platform::tcp_bytes_received(fd);
    if (!received || *received <= max_data_inbound_bytes) continue;
    // The descriptor must still be the connection the monitor reported, not a number the
    // system has since given to another socket.
    const auto peer = platform::tcp_peer(fd);
    if (!peer || peer->address != c.peer.address || peer->port != c.peer.port) continue;
    // The entry stays in open_ until a DISCONNECTED event erases it.
    platform::tcp_cut(fd);
    ++cut_;
  }
}

}  // namespace navo::detail
