#include "data_peers.hpp"

#include "platform/local_peer.hpp"
#include "platform/tcp_peer.hpp"

namespace navo::detail {

void data_peers::configure(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::xpub_manual, 1);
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

void data_peers::on_event(std::uint16_t event, int fd) {
  if (event == ZMQ_EVENT_ACCEPTED) {
    connection c;
    if (const auto peer = platform::tcp_peer(fd)) {
      c.peer = *peer;
    } else if (const auto pid = platform::local_peer_pid(fd)) {
      c.local = true;
      c.pid = *pid;
      c.peer_inode = platform::local_peer_inode(fd);
    }
    open_[fd] = c;
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    open_.erase(fd);
  }
}

bool data_peers::confirm(const ipv4_endpoint& peer) {
  for (auto& [fd, c] : open_) {
    if (!c.local && c.peer.address == peer.address && c.peer.port == peer.port) {
      c.consumer = true;
      return true;
    }
  }
  return false;
}

bool data_peers::confirm_local(pid_t pid, std::uint64_t inode) {
  connection* unnamed = nullptr;
  for (auto& [fd, c] : open_) {
    if (!c.local || c.pid != pid) continue;
    if (c.peer_inode) {
      if (*c.peer_inode != inode) continue;
      c.consumer = true;
      return true;
    }
    if (!c.consumer && unnamed == nullptr) unnamed = &c;
  }
  if (unnamed == nullptr) return false;
  unnamed->consumer = true;
  return true;
}

std::size_t data_peers::consumers() const noexcept {
  std::size_t n = 0;
  for (const auto& entry : open_) n += entry.second.consumer ? 1 : 0;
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
    platform::tcp_cut(fd);
    ++cut_;
  }
}

}  // namespace navo::detail
