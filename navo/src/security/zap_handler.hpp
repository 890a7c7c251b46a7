#pragma once

// The allow-list check of private outlets: ZeroMQ asks the ZAP handler of a socket's context
// (a REP socket at inproc://zeromq.zap.01) whether a client's public key may connect, naming
// the socket's ZAP domain. Each private outlet registers its domain with its allow-list; a
// key not on the list, or a domain nobody registered, is refused. Internal to the library.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <zmq.hpp>

namespace navo::detail {

class zap_handler {
 public:
  // Returns the handler serving context, starting it when there is none yet; it stops when
  // the last holder lets go. Throws navo::error when its socket cannot be bound.
  static std::shared_ptr<zap_handler> of(zmq::context_t& context);

  explicit zap_handler(zmq::context_t& context);
  ~zap_handler();
  zap_handler(const zap_handler&) = delete;
  zap_handler& operator=(const zap_handler&) = delete;

  // Lets the CURVE public keys (Z85) connect to sockets of domain, replacing any earlier list.
  void allow(const std::string& domain, const std::vector<std::string>& public_keys);
  // Forgets domain: its sockets accept nobody from now on.
  void forget(const std::string& domain);

 private:
  void run() noexcept;
  void answer(zmq::socket_t& socket);

  zmq::socket_t socket_;
  zmq::socket_t stop_sender_;
  zmq::socket_t stop_receiver_;
  std::mutex mutex_;                                      // guards allowed_
  std::map<std::string, std::set<std::string>> allowed_;  // domain -> keys (32 raw bytes)
  std::thread thread_;
};

}  // namespace navo::detail
