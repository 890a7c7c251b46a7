#include "liveness.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "context.hpp"
#include "navo/error.hpp"
#include "platform/local_peer.hpp"
#include "platform/tcp_peer.hpp"
#include "wire/bytes.hpp"

namespace navo::detail {

namespace {

// A wait that ends this much later than planned means the process was not running.
constexpr std::chrono::milliseconds pause_slack{500};

}  // namespace

outlet_liveness::outlet_liveness(const context_use& context, zmq::socket_t& sub, steady_time now)
    : sub_(&sub), monitor_(open_socket(context, zmq::socket_type::pair)), last_heard_(now) {
  const std::string endpoint = unique_inproc("inlet-monitor");
  if (zmq_socket_monitor(sub.handle(), endpoint.c_str(),
                         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    throw navo::error("navo: cannot watch the data connection: " +
                      std::string(zmq_strerror(zmq_errno())));
  }
  monitor_.set(zmq::sockopt::linger, 0);
  monitor_.connect(endpoint);
}

outlet_liveness::~outlet_liveness() {
  zmq_socket_monitor(sub_->handle(), nullptr, 0);
}

void outlet_liveness::read_events() {
  // An event names its connection by descriptor, which ZeroMQ closes when the connection
  // ends; the number may then be another file's. So the connection is looked at only when no
  // later event of the batch says it ended.
  int connected = -1;  // the newest connection still open, by descriptor
  for (;;) {
    zmq::message_t event, endpoint;
    if (!monitor_.recv(event, zmq::recv_flags::dontwait)) break;
    (void)monitor_.recv(endpoint);
    if (event.size() < 6) continue;
    const auto id = get_le<std::uint16_t>(event.data<unsigned char>());
    const auto fd = static_cast<int>(get_le<std::uint32_t>(event.data<unsigned char>() + 2));
    if (id == ZMQ_EVENT_CONNECTED) {
      connected = fd;
    } else if (id == ZMQ_EVENT_DISCONNECTED) {
      disconnected_ = true;
      if (connected == fd) connected = -1;
    }
  }
  if (connected < 0) return;
  if (const auto local = platform::tcp_local(connected)) local_port_ = local->port;
  if (const auto inode = platform::local_inode(connected)) local_inode_ = *inode;
}

void outlet_liveness::woke(steady_time planned, steady_time now) noexcept {
  if (now - planned <= pause_slack) return;
  // A reader of the data socket may record a message meanwhile; that one stands.
  steady_time heard = last_heard_.load();
  (void)last_heard_.compare_exchange_strong(heard, heard + (now - planned));
}

}  // namespace navo::detail
