#include "outlet/consumers.hpp"

#include <optional>
#include <string>
#include <vector>

#include "endpoints.hpp"
#include "navo/error.hpp"
#include "platform/local_peer.hpp"
#include "platform/udp_socket.hpp"
#include "steady_time.hpp"
#include "wire/bytes.hpp"

namespace navo::detail {

outlet_consumers::outlet_consumers(const context_use& context, sample_sender& sender)
    : sender_(sender), monitor_(open_socket(context, zmq::socket_type::pair)) {
  const std::string name = unique_inproc("outlet-monitor");
  {
    auto data = sender_.lock();
    if (zmq_socket_monitor(data.socket().handle(), name.c_str(), data_monitor_events) != 0) {
      throw navo::error("navo: cannot watch the data socket: " +
                        std::string(zmq_strerror(zmq_errno())));
    }
  }
  monitor_.set(zmq::sockopt::linger, 0);
  monitor_.connect(name);
}

void outlet_consumers::stop_watching() {
  auto data = sender_.lock();
  zmq_socket_monitor(data.socket().handle(), nullptr, 0);
}

void outlet_consumers::read_events() {
  for (;;) {
    zmq::message_t event, endpoint;
    if (!monitor_.recv(event, zmq::recv_flags::dontwait)) return;
    (void)monitor_.recv(endpoint);
    if (event.size() < 2) continue;
    const auto id = get_le<std::uint16_t>(event.data<unsigned char>());
    const auto fd = static_cast<int>(get_le<std::uint32_t>(event.data<unsigned char>() + 2));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peers_.on_event(id, fd, steady_clock::now());
      handshaken_ = static_cast<int>(peers_.handshaken());
    }
    changed_.notify_all();
  }
}

void outlet_consumers::settle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t before = peers_.handshaken();
    peers_.settle(steady_clock::now());
    handshaken_ = static_cast<int>(peers_.handshaken());
    if (peers_.handshaken() == before) return;
  }
  changed_.notify_all();
}

void outlet_consumers::accept_subscriptions() {
  read_events();  // so that a connection to cut is known by its current descriptor
  auto data = sender_.lock();
  data_peers::tally counted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counted = peers_.accept_subscriptions(data.socket());
  }
  if (counted.accepted == 0 || syncs_.empty()) return;
  const std::vector<std::uint64_t> tokens = syncs_.waiting(steady_clock::now());
  if (tokens.empty()) return;
  // Each marker's proof now holds for the connections accepted since it was first sent.
  std::vector<std::uint64_t> proofs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint64_t token : tokens) proofs.push_back(peers_.issue_proof(token));
  }
  data.flush();
  for (std::size_t i = 0; i < tokens.size(); ++i) data.send_marker(tokens[i], proofs[i]);
}

void outlet_consumers::sync(std::uint64_t token) {
  accept_subscriptions();  // the asker's subscription may just have arrived
  // Every connection whose subscription is in effect, and so gets this marker, was reported
  // accepted before its subscription arrived: it is counted now, so that the proof is valid
  // for it.
  read_events();
  std::uint64_t proof = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proof = peers_.issue_proof(token);
  }
  auto data = sender_.lock();
  data.flush();
  data.send_marker(token, proof);
  // Answered again once its subscription comes.
  syncs_.asked(token, steady_clock::now());
}

// A notice counts only with the proof its own marker carried, which reaches nobody but the
// subscribed connections of the data socket and is good for one notice, and for the data
// connection it names, accepted before that marker was sent: over tcp by the address the
// notice came from and the port it names; over a local socket by the process the notice came
// from (the system names it) and the inode it names (docs/guarantees.md).
void outlet_consumers::confirm(const subscribed_notice& notice, std::string_view peer_address) {
  read_events();  // the connection's ACCEPTED event may still be waiting
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<std::uint64_t> latest = peers_.redeem_proof(notice.token, notice.proof);
    if (!latest) return;
    syncs_.answered(notice.token);
    if (notice.local) {
      const std::optional<pid_t> pid = platform::pid_in_peer_address(peer_address);
      if (!pid || !peers_.confirm_local(*pid, notice.inode, *latest)) return;
    } else {
      const auto ip = platform::parse_ipv4(std::string(peer_address));
      if (!ip || !peers_.confirm({*ip, notice.port}, *latest)) return;
    }
  }
  changed_.notify_all();
}

bool outlet_consumers::wait(std::optional<steady_clock::duration> timeout, std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto enough = [&] { return peers_.consumers() >= count; };
  if (!timeout) {
    changed_.wait(lock, enough);
    return true;
  }
  return changed_.wait_for(lock, *timeout, enough);
}

}  // namespace navo::detail
