#pragma once

// Private streams on the socket level: which CURVE keys a socket uses, the outlet's side
// (keys and allow-list, registered with the ZAP handler) and the inlet's side (its key pair,
// the outlet's public key, and the handshake's outcome). Internal to the library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "navo/security.hpp"
#include "security/keys.hpp"

namespace navo::detail {

struct stream_info_impl;
class zap_handler;

// The security mechanism a private stream's declaration names.
inline constexpr const char* mechanism_curve = "curve";

enum class socket_role { server, client };

// The keys one socket authenticates with. A server needs its secret key and ZAP domain; a
// client its own pair and the server's public key.
struct curve_keys {
  key_pair own;
  std::string server_key;
  std::string domain;
};

// Makes socket use CURVE in role with keys; call before it binds or connects.
void apply_security(zmq::socket_t& socket, socket_role role, const curve_keys& keys);

// The private side of one outlet: its key pair, and its allow-list registered with the ZAP
// handler of its context under the outlet's uid, for as long as this lives.
class outlet_guard {
 public:
  // Reads the key pair and allow-list of how. Throws config_error naming the file or the
  // missing setting, or when CURVE is not available.
  outlet_guard(zmq::context_t& context, const security& how, const std::string& uid);
  ~outlet_guard();
  outlet_guard(const outlet_guard&) = delete;
  outlet_guard& operator=(const outlet_guard&) = delete;

  // Makes socket a CURVE server checked against the allow-list.
  void secure(zmq::socket_t& socket) const;
  // Returns the public key consumers need to reach this outlet.
  const std::string& public_key() const { return keys_.own.public_key; }

 private:
  curve_keys keys_;
  std::shared_ptr<zap_handler> zap_;
};

// The private side of one inlet: its key pair, and a watch on the handshake of its request
// socket that tells a refusal from a silence.
class inlet_guard {
 public:
  // Reads the key pair of how, when it names a key file. Throws config_error naming the file.
  inlet_guard(zmq::context_t& context, const security& how);
  ~inlet_guard();
  inlet_guard(const inlet_guard&) = delete;
  inlet_guard& operator=(const inlet_guard&) = delete;

  // Prepares for the stream target: returns "" when its sockets can be made (an open stream,
  // or a private one this inlet has keys for), else why this consumer cannot open it.
  std::string prepare(const stream_info_impl& target);
  // Makes socket a CURVE client of the prepared stream when it is private.
  void secure(zmq::socket_t& socket) const;
  // Watches socket's handshakes (the prepared stream being private); replaces any earlier watch.
  void watch(zmq::socket_t& socket);
  // Stops watching.
  void unwatch();
  // Returns the watch socket to poll for reading, or nullptr when nothing is watched.
  void* monitor_handle();
  // Reads the watch's events; returns why the outlet refused this consumer, or "".
  std::string refusal();

 private:
  zmq::context_t& context_;
  std::optional<key_pair> own_;
  std::optional<curve_keys> keys_;  // of the prepared stream, when private
  std::optional<zmq::socket_t> monitor_;
  void* watched_ = nullptr;
  std::uint64_t watches_ = 0;
};

}  // namespace navo::detail
