#pragma once

// Who consumes an outlet's stream: the data socket's connections as its monitor reports
// them, the subscriptions accepted on it, the sync markers with their proofs, and the
// notices that make a connection a consumer (data_peers.hpp, sync_requests.hpp;
// docs/guarantees.md). The process's outlet loop feeds it; any thread may ask how many
// consumers there are or wait for them. Internal to the library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <zmq.hpp>

#include "context.hpp"
#include "outlet/data_peers.hpp"
#include "outlet/sample_sender.hpp"
#include "outlet/sync_requests.hpp"
#include "steady_time.hpp"
#include "wire/service_protocol.hpp"

namespace navo::detail {

class outlet_consumers {
 public:
  // Watches the connections of `sender`'s data socket through a monitor socket of its own.
  // Throws navo::error when the socket cannot be watched.
  outlet_consumers(const context_use& context, sample_sender& sender);

  // The rest until have_consumers() is the outlet loop's.

  // Returns the monitor socket, readable when connection events wait.
  zmq::socket_t& monitor() noexcept { return monitor_; }
  // Reads every waiting connection event.
  void read_events();
  // Takes data connections open past the handshake limit as handshaken.
  void settle();
  // Accepts the subscriptions waiting on the data socket; a new subscriber may be one whose
  // sync request came first, so the markers still asked for go out again.
  void accept_subscriptions();
  // Answers a sync request for `token`: sends its marker, with the token's proof, and sends
  // it again once more subscriptions come.
  void sync(std::uint64_t token);
  // Counts the connection a notice names as a consumer, if its proof holds; peer_address is
  // the address ZeroMQ gives the notice's message.
  void confirm(const subscribed_notice& notice, std::string_view peer_address);
  // Stops watching the data socket (before it closes).
  void stop_watching();

  // Returns true while a data connection past the handshake is open.
  bool have_consumers() const noexcept { return handshaken_.load() > 0; }
  // Waits until `count` connections are consumers, at most `timeout` (without one: until
  // they are); false when the timeout passes first.
  bool wait(std::optional<steady_clock::duration> timeout, std::size_t count);

 private:
  sample_sender& sender_;
  zmq::socket_t monitor_;
  sync_requests syncs_;  // the outlet loop's

  std::mutex mutex_;  // guards peers_; taken after the data socket's lock
  std::condition_variable changed_;
  data_peers peers_;
  std::atomic<int> handshaken_{0};  // data connections that completed the handshake
};

}  // namespace navo::detail
