/*
 * Puts CURVE keys on the sockets of private streams, for the outlet as server and the inlet as
 * client. The outlet's guard loads its keys and registers its allow-list under its uid, which its
 * sockets then carry as ZAP domain. The inlet's guard works in steps: prepare() settles the keys
 * for one target, secure() and watch() act on them, and refusal() turns handshake events into a
 * message. For an open stream no keys are held, and those later steps leave the socket as it is.
 */
#include "security/socket_security.hpp"

#include <cstdio>

#include "discovery/settings.hpp"
#include "navo/error.hpp"
#include "security/zap_handler.hpp"
#include "stream_info_impl.hpp"
#include "wire/bytes.hpp"

namespace navo {

security security::from_settings() {
  const detail::settings& config = detail::settings::current();
  security how;
  how.private_stream = config.private_streams;
  how.key_file = config.key_file;
  how.allow_list_file = config.allow_list;
  return how;
}

// Only the public key is returned; the secret one leaves this function through its file alone.
std::string write_key_files(const std::string& secret_path, const std::string& public_path) {
  const detail::key_pair pair = detail::generate_key_pair();
  detail::write_key_pair(pair, secret_path, public_path);
  return pair.public_key;
}

}  // namespace navo

namespace navo::detail {

void apply_security(zmq::socket_t& socket, socket_role role, const curve_keys& keys) {
  if (role == socket_role::server) {
    socket.set(zmq::sockopt::curve_server, 1);
    socket.set(zmq::sockopt::curve_secretkey, keys.own.secret_key);
    // The domain tells the ZAP handler whose allow-list applies.
    socket.set(zmq::sockopt::zap_domain, keys.domain);
  } else {
    socket.set(zmq::sockopt::curve_serverkey, keys.server_key);
    socket.set(zmq::sockopt::curve_publickey, keys.own.public_key);
    socket.set(zmq::sockopt::curve_secretkey, keys.own.secret_key);
  }
}

// Registration comes last: a throw from an earlier step leaves no entry behind, which matters
// because the destructor does not run for a guard that was never fully constructed.
outlet_guard::outlet_guard(zmq::context_t& context, const security& how, const std::string& uid) {
  require_curve("a private stream");
  if (how.key_file.empty()) {
    throw config_error("navo: a private stream needs a key file (NAVO_KEY_FILE)");
  }
  if (how.allow_list_file.empty()) {
    throw config_error("navo: a private stream needs an allow-list file (NAVO_ALLOW_LIST)");
  }
  keys_.own = read_key_pair(how.key_file);
  keys_.domain = uid;
  const std::vector<std::string> allowed = read_allow_list(how.allow_list_file);
  // The handler must serve the context before a private socket binds: without one, ZeroMQ
  // would let every key in.
  zap_ = zap_handler::of(context);
  zap_->allow(keys_.domain, allowed);
}

outlet_guard::~outlet_guard() {
  zap_->forget(keys_.domain);
}

void outlet_guard::secure(zmq::socket_t& socket) const {
  apply_security(socket, socket_role::server, keys_);
}

inlet_guard::inlet_guard(zmq::context_t& context, const security& how) : context_(context) {
  if (!how.key_file.empty()) own_ = read_key_pair(how.key_file);
}

inlet_guard::~inlet_guard() {
  unwatch();
}

std::string inlet_guard::prepare(const stream_info_impl& target) {
  // Cleared first, so that an open stream or a failed preparation never keeps the keys of the
  // previous target. A caller must heed a non-empty answer, since secure() then does nothing.
  keys_.reset();
  if (target.security.empty()) return {};
  if (target.security != mechanism_curve || !is_z85_key(target.server_key)) {
    return "the stream is private with a mechanism this library does not speak";
  }
  if (!own_) {
    return "the stream is private and this consumer has no key pair (set NAVO_KEY_FILE)";
  }
  keys_.emplace();
  keys_->own = *own_;
  keys_->server_key = target.server_key;
  return {};
}

void inlet_guard::secure(zmq::socket_t& socket) const {
  if (keys_) apply_security(socket, socket_role::client, *keys_);
}

void inlet_guard::watch(zmq::socket_t& socket) {
  unwatch();
  if (!keys_) return;
  char endpoint[96];
  // The counter gives each watch of this guard a new endpoint name, ending in 1, then 2, so it
  // cannot clash with one an earlier watch used; the address keeps guards apart.
  std::snprintf(endpoint, sizeof endpoint, "inproc://navo-handshake-%p-%llu",
                static_cast<void*>(this), static_cast<unsigned long long>(++watches_));
  // Only a refusal or a broken handshake ends the stream; a handshake cut short by a
  // network error is retried like any reconnection.
  const int events = ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL;
  if (zmq_socket_monitor(socket.handle(), endpoint, events) != 0) {
    throw navo::error("navo: cannot watch the secure handshake: " +
                      std::string(zmq_strerror(zmq_errno())));
  }
  // A borrowed handle: unwatch() passes it to ZeroMQ again, so it has to run while the watched
  // socket is still open.
  watched_ = socket.handle();
  monitor_.emplace(context_, zmq::socket_type::pair);
  monitor_->set(zmq::sockopt::linger, 0);
  monitor_->connect(endpoint);
}

void inlet_guard::unwatch() {
  if (watched_ != nullptr) zmq_socket_monitor(watched_, nullptr, 0);
  watched_ = nullptr;
  monitor_.reset();
}

void* inlet_guard::monitor_handle() {
  return monitor_ ? monitor_->handle() : nullptr;
}

std::string inlet_guard::refusal() {
  // Reads until a failure turns up or nothing is waiting. Each event is a two-part message, which
  // ZeroMQ delivers whole, so once the first part is in, the second can be read without dontwait.
  while (monitor_) {
    zmq::message_t event;
    zmq::message_t endpoint;
    if (!monitor_->recv(event, zmq::recv_flags::dontwait)) return {};
    (void)monitor_->recv(endpoint);
    if (event.size() < 2) continue;
    const auto id = get_le<std::uint16_t>(event.data<unsigned char>());
    if (id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
      return "the outlet refused this consumer: its public key is not on the stream's "
             "allow-list";
    }
    if (id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
      return "the secure handshake with the outlet failed (the outlet's key does not match "
             "its advert, or the peer is not a navo outlet)";
    }
  }
  return {};
}

}  // namespace navo::detail
