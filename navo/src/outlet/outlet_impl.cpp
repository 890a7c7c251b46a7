#include "outlet/outlet_impl.hpp"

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
    : info_(declared), router_(open_socket(context_, zmq::socket_type::router)) {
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
  std::vector<int> watched = {router_.get(zmq::sockopt::fd),
                              consumers_->monitor().get(zmq::sockopt::fd),
                              sender_->lock().socket().get(zmq::sockopt::fd)};
  for (int fd : responder_->descriptors()) watched.push_back(fd);
  membership_.emplace(static_cast<loop_member&>(*this), watched, &local_);
}

outlet_impl::~outlet_impl() {
  membership_.reset();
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

namespace {

// The descriptors an outlet joins the loop with, by index; the responder's follow.
enum watched : std::size_t { service_socket, data_monitor, data_socket, first_responder_socket };

}  // namespace

void outlet_impl::on_readable(std::size_t index) {
  switch (index) {
    case service_socket:
      service_->serve();
      accept_after_sends();
      break;
    case data_monitor:
      // A new connection's subscription follows its handshake closely.
      consumers_->read_events();
      accept_after_sends();
      break;
    case data_socket:
      // The pushing threads own the data socket; the loop only watches its descriptor,
      // which becomes readable when subscriptions may be waiting.
      accept_subscriptions();
      break;
    default:
      responder_->on_readable();
  }
}

void outlet_impl::on_tick() {
  consumers_->settle();
  accept_after_sends();
  sender_->lock().heartbeat_if_due();
}

void outlet_impl::accept_subscriptions() {
  // Before: what this sends (markers) counts as a send after it.
  accepted_at_ = steady_clock::now();
  consumers_->accept_subscriptions();
}

void outlet_impl::accept_after_sends() {
  // A send reads the data socket's commands, and with them the signal of a subscription that
  // arrived meanwhile, which then no longer makes the descriptor readable.
  bool sent = false;
  {
    auto data = sender_->lock();
    sent = data.sent_since(accepted_at_);
  }
  if (sent) accept_subscriptions();
}

}  // namespace navo::detail
