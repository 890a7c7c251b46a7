#include "outlet/outlet_impl.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "endpoints.hpp"
#include "navo/clock.hpp"
#include "platform/host_identity.hpp"
#include "stream_info_impl.hpp"
#include "wire/service_protocol.hpp"

namespace navo::detail {

outlet_impl::outlet_impl(const stream_info& declared, const security& how, std::size_t chunk_size,
                         std::int32_t max_buffered, const history_bounds& keep)
    : info_(declared), router_(open_socket(context_, zmq::socket_type::router)), waker_(context_) {
  const settings& config = settings::current();
  stream_info_impl& self = detail_access::impl(info_);
  self.uid = make_uid();
  self.hostname = host_name();
  self.created_at = local_clock();
  self.version = protocol_version;
  // Marks this stream's messages and the requests meant for it.
  const std::uint64_t key = stream_key(self.uid);
  sender_.emplace(open_socket(context_, zmq::socket_type::xpub),
                  sample_layout{self.channel_format, self.channel_count, self.nominal_srate, key},
                  chunk_size, keep);

  {
    auto data = sender_->lock();
    zmq::socket_t& pub = data.socket();
    // The outlet never blocks and never grows without bound: past the high-water mark a slow
    // consumer's oldest samples are dropped, and it sees the gap in the sequence numbers.
    const std::size_t hwm = buffered_samples(max_buffered, self.nominal_srate);
    pub.set(zmq::sockopt::sndhwm, static_cast<int>(hwm));
    pub.set(zmq::sockopt::linger, 250);
    data_peers::configure(pub);
    router_.set(zmq::sockopt::maxmsgsize, max_request_bytes);
    router_.set(zmq::sockopt::linger, 0);
    if (how.private_stream) {
      guard_.emplace(context_.context(), how, self.uid);
      guard_->secure(pub);
      guard_->secure(router_);
      self.security = mechanism_curve;
      self.server_key = guard_->public_key();
    }
    self.data_port = bind_ephemeral(pub, config.bind_address());
    self.service_port = bind_ephemeral(router_, config.bind_address());
  }
  bind_local();
  consumers_.emplace(context_, *sender_);

  const std::string advert = info_to_xml(self, false);
  if (advert.size() > discovery::max_advert_bytes) {
    throw std::invalid_argument("navo: stream_outlet: the declaration is " +
                                std::to_string(advert.size()) +
                                " bytes without its description; at most " +
                                std::to_string(discovery::max_advert_bytes) + " can be announced");
  }
  service_.emplace(router_, key, info_to_xml(self, true), *sender_, *consumers_);
  responder_.emplace(config, advert, [this](stream_property property, std::string_view value) {
    return matches(detail_access::impl(info_), property, value);
  });
  thread_ = std::thread([this] { run(); });
}

outlet_impl::~outlet_impl() {
  stopping_ = true;
  waker_.wake();
  thread_.join();
  responder_.reset();  // stop announcing a stream that is going away
  sender_->lock().end_stream();
  consumers_->stop_watching();
  remove_private_dir(ipc_dir_);
}

// Offers both sockets to consumers on this host as local sockets too, which cost less than
// loopback tcp. Without them (no private directory, no room for a socket) they use tcp.
void outlet_impl::bind_local() {
  stream_info_impl& self = detail_access::impl(info_);
  const std::string& host = host_identity();
  if (host.empty() || !room_for_local_connections()) return;
  std::string dir = make_private_dir();
  if (dir.empty()) return;
  try {
    auto data = sender_->lock();
    zmq::socket_t& pub = data.socket();
    // Connections the system completed wait here until ZeroMQ accepts them, each taking a
    // descriptor then: a short queue bounds what arrives after the files were hidden.
    pub.set(zmq::sockopt::backlog, local_backlog);
    router_.set(zmq::sockopt::backlog, local_backlog);
    pub.bind(ipc_endpoint(dir, outlet_socket::data));
    router_.bind(ipc_endpoint(dir, outlet_socket::service));
  } catch (const zmq::error_t&) {
    remove_private_dir(dir);
    return;
  }
  ipc_dir_ = dir;
  local_ = local_listeners(dir);
  self.host_id = host;
  self.ipc_dir = std::move(dir);
}

void outlet_impl::run() noexcept {
  // The data socket belongs to the pushing thread; this one only watches its descriptor,
  // which becomes readable when subscriptions may be waiting.
  const int data_fd = sender_->lock().socket().get(zmq::sockopt::fd);
  std::vector<zmq::pollitem_t> items = {
      {waker_.receiver().handle(), 0, ZMQ_POLLIN, 0},
      {router_.handle(), 0, ZMQ_POLLIN, 0},
      {consumers_->monitor().handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, data_fd, ZMQ_POLLIN, 0},
  };
  for (int fd : responder_->descriptors()) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
  while (!stopping_) {
    try {
      zmq::poll(items, sample_sender::heartbeat_period);
      if (items[0].revents & ZMQ_POLLIN) waker_.drain();
      if (stopping_) break;
      local_.keep_headroom();
      if (items[1].revents & ZMQ_POLLIN) service_->serve();
      if (items[2].revents & ZMQ_POLLIN) consumers_->read_events();
      consumers_->settle();
      // Every wake-up, not only the descriptor's: a push may have taken its signal.
      consumers_->accept_subscriptions();
      for (std::size_t i = 4; i < items.size(); ++i) {
        if (items[i].revents & ZMQ_POLLIN) responder_->on_readable();
      }
      sender_->lock().heartbeat_if_due();
    } catch (const std::exception& e) {
      report_background_error("outlet", e);
    }
  }
}

}  // namespace navo::detail
