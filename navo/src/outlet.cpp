#include "navo/outlet.hpp"

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <limits>
#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "context.hpp"
#include "data_peers.hpp"
#include "discovery/discovery.hpp"
#include "endpoints.hpp"
#include "local_listeners.hpp"
#include "platform/host_identity.hpp"
#include "navo/clock.hpp"
#include "navo/error.hpp"
#include "platform/udp_socket.hpp"
#include "sample_history.hpp"
#include "security/socket_security.hpp"
#include "stream_info_impl.hpp"
#include "sync_requests.hpp"
#include "transport.hpp"
#include "wire/bytes.hpp"
#include "wire/history_codec.hpp"
#include "wire/sample_codec.hpp"

namespace navo {

namespace detail {

namespace {

std::size_t kind_size(value_kind kind) {
  switch (kind) {
    case value_kind::float32: return sizeof(float);
    case value_kind::double64: return sizeof(double);
    case value_kind::string: return sizeof(std::string);
    case value_kind::int32: return sizeof(std::int32_t);
    case value_kind::int16: return sizeof(std::int16_t);
    case value_kind::int8: return sizeof(std::int8_t);
    case value_kind::int64: return sizeof(std::int64_t);
  }
  return 1;
}

// A message waiting for its chunk to fill is sent anyway once it grows this large.
constexpr std::size_t max_pending_bytes = std::size_t{1} << 20;
constexpr std::size_t max_samples_per_message = 65535;

}  // namespace

class outlet_impl {
 public:
  outlet_impl(const stream_info& declared, const security& how, std::int32_t chunk_size,
              std::int32_t max_buffered, const history_bounds& keep)
      : info_(declared),
        history_(keep),
        chunk_size_(chunk_size < 1 ? 1 : static_cast<std::size_t>(chunk_size)),
        pub_(open_socket(context_, zmq::socket_type::xpub)),
        router_(open_socket(context_, zmq::socket_type::router)),
        monitor_(open_socket(context_, zmq::socket_type::pair)),
        waker_(context_) {
    const settings& config = settings::current();
    stream_info_impl& self = detail_access::impl(info_);
    self.uid = make_uid();
    self.hostname = host_name();
    self.created_at = local_clock();
    self.version = protocol_version;
    key_ = stream_key(self.uid);

    // The outlet never blocks and never grows without bound: past the high-water mark a
    // slow consumer's oldest samples are dropped, and it sees the gap in the sequence numbers.
    const std::size_t hwm = buffered_samples(max_buffered, self.nominal_srate);
    pub_.set(zmq::sockopt::sndhwm, static_cast<int>(hwm));
    pub_.set(zmq::sockopt::linger, 250);
    data_peers::configure(pub_);
    router_.set(zmq::sockopt::maxmsgsize, max_request_bytes);
    router_.set(zmq::sockopt::linger, 0);
    if (how.private_stream) {
      guard_.emplace(context_.context(), how, self.uid);
      guard_->secure(pub_);
      guard_->secure(router_);
      self.security = mechanism_curve;
      self.server_key = guard_->public_key();
    }
    self.data_port = bind_ephemeral(pub_, config.bind_address());
    self.service_port = bind_ephemeral(router_, config.bind_address());
    bind_local();

    const std::string monitor_name = unique_inproc("outlet-monitor");
    if (zmq_socket_monitor(pub_.handle(), monitor_name.c_str(), data_monitor_events) != 0) {
      throw navo::error("navo: cannot watch the data socket: " +
                        std::string(zmq_strerror(zmq_errno())));
    }
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.connect(monitor_name);

    const std::string advert = info_to_xml(self, false);
    if (advert.size() > max_advert_bytes) {
      throw std::invalid_argument("navo: stream_outlet: the declaration is " +
                                  std::to_string(advert.size()) +
                                  " bytes without its description; at most " +
                                  std::to_string(max_advert_bytes) + " can be announced");
    }
    full_xml_ = info_to_xml(self, true);
    responder_.emplace(config, advert, [this](const std::string& property,
                                              const std::string& value) {
      return property.empty() || info_.matches(property, value);
    });
    last_send_ = local_clock();
    thread_ = std::thread([this] { run(); });
  }

  ~outlet_impl() {
    stopping_ = true;
    waker_.wake();
    thread_.join();
    responder_.reset();  // stop announcing a stream that is going away
    std::lock_guard<std::mutex> lock(pub_mutex_);
    flush_locked();
    send_control_locked(message_kind::end_of_stream);
    zmq_socket_monitor(pub_.handle(), nullptr, 0);
    remove_private_dir(ipc_dir_);
  }

  void push(value_kind kind, const void* data, std::size_t value_count,
            std::size_t sample_count, const double* timestamps, bool per_sample_stamps,
            bool pushthrough) {
    const stream_info_impl& self = detail_access::impl(info_);
    const auto channels = static_cast<std::size_t>(self.channel_count);
    if (!compatible(kind, self.channel_format)) {
      throw std::invalid_argument(std::string("navo: push_sample: text and numbers do not mix; "
                                              "the stream's format is ") +
                                  format_name(self.channel_format));
    }
    if (value_count != sample_count * channels || (sample_count == 0 && value_count != 0)) {
      throw std::invalid_argument("navo: push_sample: " + std::to_string(value_count) +
                                  " values do not make whole samples of " +
                                  std::to_string(channels) + " channels");
    }
    const double now = local_clock();
    const double spacing = self.nominal_srate > 0.0 ? 1.0 / self.nominal_srate : 0.0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t stride = channels * kind_size(kind);
    const std::size_t wire_sample = 8 + channels * static_cast<std::size_t>(
                                            format_width(self.channel_format));

    std::lock_guard<std::mutex> lock(pub_mutex_);
    for (std::size_t i = 0; i < sample_count; ++i) {
      double stamp = 0.0;
      if (per_sample_stamps) {
        stamp = timestamps[i] == 0.0 ? now : timestamps[i];
      } else {
        const double last = *timestamps == 0.0 ? now : *timestamps;
        stamp = last - static_cast<double>(sample_count - 1 - i) * spacing;
      }
      if (!pending_) {
        pending_.emplace(message_kind::samples, self.channel_format, self.channel_count, key_,
                         next_seq_, std::min(chunk_size_, max_pending_bytes / wire_sample + 1));
        pending_newest_ = -std::numeric_limits<double>::infinity();
      }
      pending_->add_sample(stamp, kind, bytes + i * stride);
      pending_newest_ = std::max(pending_newest_, stamp);
      ++next_seq_;
      if (pending_->sample_count() >= chunk_size_ || pending_->size() >= max_pending_bytes ||
          pending_->sample_count() >= max_samples_per_message) {
        flush_locked();
      }
    }
    if (pushthrough) flush_locked();
  }

  bool have_consumers() const { return consumers_.load() > 0; }

  bool wait_for_consumers(double timeout, std::size_t count) {
    std::unique_lock<std::mutex> lock(consumers_mutex_);
    const auto enough = [&] { return peers_.consumers() >= count; };
    timeout = wait_limit(timeout);
    if (timeout >= forever) {
      consumers_cv_.wait(lock, enough);
      return true;
    }
    return consumers_cv_.wait_for(lock, std::chrono::duration<double>(timeout), enough);
  }

  const stream_info& info() const { return info_; }
  const context_use& context() const noexcept { return context_; }

 private:
  // Offers both sockets to consumers on this host as local sockets too, which cost less than
  // loopback tcp. Without them (no private directory, no room for a socket) they use tcp.
  void bind_local() {
    stream_info_impl& self = detail_access::impl(info_);
    const std::string& host = host_identity();
    if (host.empty() || !room_for_local_connections()) return;
    std::string dir = make_private_dir();
    if (dir.empty()) return;
    try {
      // Connections the system completed wait here until ZeroMQ accepts them, each taking a
      // descriptor then: a short queue bounds what arrives after the files were hidden.
      pub_.set(zmq::sockopt::backlog, local_backlog);
      router_.set(zmq::sockopt::backlog, local_backlog);
      pub_.bind(ipc_endpoint(dir, outlet_socket::data));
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

  void run() noexcept {
    int data_fd = -1;
    {
      // The data socket belongs to the pushing thread; this one only watches its descriptor,
      // which becomes readable when subscriptions may be waiting.
      std::lock_guard<std::mutex> lock(pub_mutex_);
      data_fd = pub_.get(zmq::sockopt::fd);
    }
    std::vector<zmq::pollitem_t> items = {
        {waker_.receiver().handle(), 0, ZMQ_POLLIN, 0},
        {router_.handle(), 0, ZMQ_POLLIN, 0},
        {monitor_.handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, data_fd, ZMQ_POLLIN, 0},
    };
    for (int fd : responder_->descriptors()) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
    while (!stopping_) {
      try {
        zmq::poll(items, std::chrono::milliseconds(static_cast<int>(heartbeat_interval * 1000)));
        if (items[0].revents & ZMQ_POLLIN) waker_.drain();
        if (stopping_) break;
        local_.keep_headroom();
        if (items[1].revents & ZMQ_POLLIN) serve_requests();
        if (items[2].revents & ZMQ_POLLIN) count_consumers();
        settle_consumers();
        // Every wake-up, not only the descriptor's: a push may have taken its signal.
        accept_subscriptions();
        for (std::size_t i = 4; i < items.size(); ++i) {
          if (items[i].revents & ZMQ_POLLIN) responder_->on_readable();
        }
        std::lock_guard<std::mutex> lock(pub_mutex_);
        if (local_clock() - last_send_ >= heartbeat_interval) {
          send_control_locked(message_kind::heartbeat);
        }
      } catch (const std::exception& e) {
        report_background_error("outlet", e);
      }
    }
  }

  void serve_requests() {
    for (;;) {
      std::vector<zmq::message_t> frames;
      if (!zmq::recv_multipart(router_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        return;
      }
      const double received = local_clock();
      // identity, request, payload; the payload starts with the stream's key, so a consumer
      // that reached this port looking for another stream gets no answer.
      if (frames.size() != 3 || frames[2].size() < 8 ||
          get_le<std::uint64_t>(frames[2].data<unsigned char>()) != key_) {
        continue;
      }
      const std::string request = frames[1].to_string();
      const char* const payload = frames[2].data<char>() + 8;
      const std::size_t payload_size = frames[2].size() - 8;
      std::string reply;
      if (request == request_info && payload_size == 0) {
        reply = full_xml_;
      } else if (request == request_time && payload_size == 8) {
        reply.assign(payload, 8);  // the asker's own send time, echoed
        put_le(reply, received);
        put_le(reply, local_clock());
      } else if (request == request_sync && payload_size == 8) {
        const auto token = get_le<std::uint64_t>(reinterpret_cast<const unsigned char*>(payload));
        accept_subscriptions();  // the asker's subscription may just have arrived
        // Every connection whose subscription is in effect, and so gets this marker, was
        // reported accepted before its subscription arrived: it is counted now, so that the
        // proof is valid for it.
        count_consumers();
        std::uint64_t proof = 0;
        {
          std::lock_guard<std::mutex> peers_lock(consumers_mutex_);
          proof = peers_.issue_proof(token);
        }
        std::lock_guard<std::mutex> lock(pub_mutex_);
        flush_locked();
        send_marker_locked(token, proof);
        syncs_.asked(token, local_clock());  // answered again once its subscription comes
        reply.assign(payload, 8);
      } else if (request == request_history) {
        answer_history(frames[0], frames[2], payload, payload_size);
        continue;  // answered in parts of its own
      } else if (request == request_subscribed &&
                 (payload_size == tcp_notice_bytes || payload_size == local_notice_bytes)) {
        confirm_consumer(frames[2], reinterpret_cast<const unsigned char*>(payload),
                         payload_size == local_notice_bytes);
        continue;  // a notice, not a question
      } else {
        continue;
      }
      std::array<zmq::const_buffer, 3> out = {zmq::buffer(frames[0].data(), frames[0].size()),
                                              zmq::buffer(request), zmq::buffer(reply)};
      (void)zmq::send_multipart(router_, out, zmq::send_flags::dontwait);
    }
  }

  // Sends the kept samples a consumer asks for, over this socket: for a private stream the
  // same authenticated channel as its other requests, which a refused peer never reaches.
  void answer_history(const zmq::message_t& identity, zmq::message_t& request_frame,
                      const char* payload, std::size_t payload_size) {
    history_request asked;
    if (!parse_history_request(payload, payload_size, asked)) return;
    // A local socket's peer is on this host; its address reads "...:uid:gid:pid".
    const char* address = request_frame.gets("Peer-Address");
    const std::uint32_t asker =
        platform::parse_ipv4(address != nullptr ? address : "").value_or(0x7F000001u);
    std::vector<std::string> parts;
    {
      std::lock_guard<std::mutex> lock(pub_mutex_);
      parts = history_.answer(asked, next_seq_, local_clock(), asker,
                              std::chrono::steady_clock::now());
    }
    for (const std::string& part : parts) {
      std::array<zmq::const_buffer, 3> out = {zmq::buffer(identity.data(), identity.size()),
                                              zmq::buffer(std::string_view(request_history)),
                                              zmq::buffer(part)};
      // A part the socket cannot take now is dropped; the consumer asks again.
      (void)zmq::send_multipart(router_, out, zmq::send_flags::dontwait);
    }
  }

  // A notice counts only with the proof its own marker carried, which reaches nobody but the
  // subscribed connections of the data socket and is good for one notice, and for the data
  // connection it names, accepted before that marker was sent: over tcp by the address the
  // notice came from and the port it names; over a local socket by the process the notice
  // came from (the system names it) and the inode it names (docs/guarantees.md).
  void confirm_consumer(zmq::message_t& frame, const unsigned char* payload, bool local) {
    const char* address = frame.gets("Peer-Address");
    const std::string peer = address != nullptr ? address : "";
    count_consumers();  // the connection's ACCEPTED event may still be waiting
    const std::uint64_t token = get_le<std::uint64_t>(payload);
    std::unique_lock<std::mutex> lock(consumers_mutex_);
    const std::optional<std::uint64_t> latest =
        peers_.redeem_proof(token, get_le<std::uint64_t>(payload + 8));
    if (!latest) return;
    lock.unlock();
    {
      std::lock_guard<std::mutex> pub_lock(pub_mutex_);  // taken before consumers_mutex_
      syncs_.answered(token);
    }
    lock.lock();
    if (local) {
      const std::optional<pid_t> pid = local_sender_pid(peer);
      if (!pid || !peers_.confirm_local(*pid, get_le<std::uint64_t>(payload + 16), *latest)) {
        return;
      }
    } else {
      const auto ip = platform::parse_ipv4(peer);
      if (!ip || !peers_.confirm({*ip, get_le<std::uint16_t>(payload + 16)}, *latest)) return;
    }
    consumers_cv_.notify_all();
  }

  // Returns the process at the far end of a local connection from the peer address ZeroMQ
  // gives its messages ("...:uid:gid:pid", from the system's credentials), or nothing.
  static std::optional<pid_t> local_sender_pid(const std::string& peer) {
    const std::size_t colon = peer.rfind(':');
    if (colon == std::string::npos || colon + 1 >= peer.size() ||
        std::count(peer.begin(), peer.end(), ':') < 3) {
      return std::nullopt;
    }
    pid_t pid = 0;
    for (std::size_t i = colon + 1; i < peer.size(); ++i) {
      if (peer[i] < '0' || peer[i] > '9' || pid > 99999999) return std::nullopt;
      pid = pid * 10 + (peer[i] - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
  }

  // Accepts the subscriptions waiting on the data socket; a new subscriber may be one whose
  // sync request came first, so the markers still asked for go out again.
  void accept_subscriptions() {
    count_consumers();  // so that a connection to cut is known by its current descriptor
    std::lock_guard<std::mutex> lock(pub_mutex_);
    data_peers::tally counted;
    {
      std::lock_guard<std::mutex> peers_lock(consumers_mutex_);
      counted = peers_.accept_subscriptions(pub_);
    }
    if (counted.accepted == 0 || syncs_.empty()) return;
    const std::vector<std::uint64_t> tokens = syncs_.waiting(local_clock());
    if (tokens.empty()) return;
    // Each marker's proof now holds for the connections accepted since it was first sent.
    std::vector<std::uint64_t> proofs;
    {
      std::lock_guard<std::mutex> peers_lock(consumers_mutex_);
      for (std::uint64_t token : tokens) proofs.push_back(peers_.issue_proof(token));
    }
    flush_locked();
    for (std::size_t i = 0; i < tokens.size(); ++i) send_marker_locked(tokens[i], proofs[i]);
  }

  void count_consumers() {
    for (;;) {
      zmq::message_t event, endpoint;
      if (!monitor_.recv(event, zmq::recv_flags::dontwait)) return;
      (void)monitor_.recv(endpoint);
      if (event.size() < 2) continue;
      const auto id = get_le<std::uint16_t>(event.data<unsigned char>());
      const auto fd = static_cast<int>(get_le<std::uint32_t>(event.data<unsigned char>() + 2));
      {
        std::lock_guard<std::mutex> lock(consumers_mutex_);
        peers_.on_event(id, fd, local_clock());
        consumers_ = static_cast<int>(peers_.handshaken());
      }
      consumers_cv_.notify_all();
    }
  }

  // Takes data connections open past the handshake limit as handshaken.
  void settle_consumers() {
    {
      std::lock_guard<std::mutex> lock(consumers_mutex_);
      const std::size_t before = peers_.handshaken();
      peers_.settle(local_clock());
      consumers_ = static_cast<int>(peers_.handshaken());
      if (peers_.handshaken() == before) return;
    }
    consumers_cv_.notify_all();
  }

  void flush_locked() {
    if (pending_ && pending_->sample_count() > 0) {
      const std::size_t count = pending_->sample_count();
      std::string message = pending_->take();
      send_locked(message);
      history_.keep(std::move(message), next_seq_ - count, count, pending_newest_, last_send_);
    }
    pending_.reset();
  }

  // A sync marker: samples numbered from next_seq_ on follow it on this connection; the
  // proof in it (issued for its token) reaches nobody but the subscribed connections.
  void send_marker_locked(std::uint64_t token, std::uint64_t proof) {
    message_builder marker(message_kind::sync, detail_access::impl(info_).channel_format,
                           info_.channel_count(), key_, next_seq_);
    marker.add_token(token, proof);
    send_locked(marker.take());
  }

  void send_control_locked(message_kind kind) {
    message_builder m(kind, detail_access::impl(info_).channel_format, info_.channel_count(),
                      key_, next_seq_);
    send_locked(m.take());
  }

  void send_locked(const std::string& bytes) {
    // PUB drops for a consumer at its high-water mark instead of blocking.
    (void)pub_.send(zmq::buffer(bytes), zmq::send_flags::dontwait);
    last_send_ = local_clock();
  }

  stream_info info_;
  sample_history history_;  // guarded by pub_mutex_
  std::uint64_t key_ = 0;  // marks this stream's messages and the requests meant for it
  std::string full_xml_;
  std::size_t chunk_size_;
  context_use context_;
  // Before the sockets, so that they close while their allow-list is still checked.
  std::optional<outlet_guard> guard_;
  zmq::socket_t pub_;
  zmq::socket_t router_;
  zmq::socket_t monitor_;
  waker waker_;
  std::optional<responder> responder_;
  std::string ipc_dir_;  // the private directory of the local sockets, or ""
  local_listeners local_;  // its socket files, hidden while descriptors run short

  std::mutex pub_mutex_;  // guards pub_, pending_, next_seq_, last_send_
  std::optional<message_builder> pending_;
  double pending_newest_ = 0.0;  // the latest stamp among pending_'s samples
  std::uint64_t next_seq_ = 0;
  double last_send_ = 0.0;
  sync_requests syncs_;  // guarded by pub_mutex_

  std::mutex consumers_mutex_;
  std::condition_variable consumers_cv_;
  std::atomic<int> consumers_{0};  // data connections that completed the handshake
  data_peers peers_;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace detail

stream_outlet::stream_outlet(const stream_info& info, std::int32_t chunk_size,
                             std::int32_t max_buffered, const history_limit& keep)
    : stream_outlet(info, security::from_settings(), chunk_size, max_buffered, keep) {}

stream_outlet::stream_outlet(const stream_info& info, const security& how,
                             std::int32_t chunk_size, std::int32_t max_buffered,
                             const history_limit& keep) {
  if (chunk_size < 0) {
    throw std::invalid_argument("navo: stream_outlet: chunk_size must not be negative, got " +
                                std::to_string(chunk_size));
  }
  if (max_buffered < 1) {
    throw std::invalid_argument("navo: stream_outlet: max_buffered must be at least 1, got " +
                                std::to_string(max_buffered));
  }
  const detail::history_bounds bounds = detail::history_bounds::of(keep);
  impl_ = std::make_unique<detail::outlet_impl>(info, how, chunk_size, max_buffered, bounds);
}

stream_outlet::stream_outlet(stream_outlet&&) noexcept = default;
stream_outlet& stream_outlet::operator=(stream_outlet&&) noexcept = default;

stream_outlet::~stream_outlet() {
  // In a child forked after the outlet was made, its threads and sockets are the parent's:
  // they are left alone, never joined or closed from here.
  if (impl_ && impl_->context().inherited()) (void)impl_.release();
}

void stream_outlet::push(detail::value_kind kind, const void* data, std::size_t value_count,
                         std::size_t sample_count, const double* timestamps,
                         bool per_sample_stamps, bool pushthrough) {
  impl_->context().check_not_inherited("this outlet");
  impl_->push(kind, data, value_count, sample_count, timestamps, per_sample_stamps, pushthrough);
}

bool stream_outlet::have_consumers() const { return impl_->have_consumers(); }
bool stream_outlet::wait_for_consumers(double timeout, std::int32_t count) const {
  impl_->context().check_not_inherited("this outlet");
  return impl_->wait_for_consumers(timeout, static_cast<std::size_t>(count < 1 ? 1 : count));
}
const stream_info& stream_outlet::info() const { return impl_->info(); }
std::int32_t stream_outlet::channel_count() const { return impl_->info().channel_count(); }

}  // namespace navo
