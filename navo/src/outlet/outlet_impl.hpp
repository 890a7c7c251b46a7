#pragma once

// What a stream_outlet is: its sockets, bound over tcp and local sockets and announced to
// discovery, and what the process's outlet loop (outlet_loop.hpp) does for them. The parts
// live beside it: the push path in sample_sender, who consumes in outlet_consumers, the
// service socket's requests in service_handler. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "context.hpp"
#include "discovery/discovery.hpp"
#include "local_listeners.hpp"
#include "navo/security.hpp"
#include "navo/stream_info.hpp"
#include "outlet/consumers.hpp"
#include "outlet/outlet_loop.hpp"
#include "outlet/sample_sender.hpp"
#include "outlet/service_handler.hpp"
#include "sample_history.hpp"
#include "security/socket_security.hpp"
#include "transport.hpp"

namespace navo::detail {

class outlet_impl : private loop_member {
 public:
  // Opens, binds and announces the stream declared as `declared`; the arguments are checked.
  // Throws config_error and navo::error as stream_outlet's constructor says.
  outlet_impl(const stream_info& declared, const security& how, std::size_t chunk_size,
              std::int32_t max_buffered, const history_bounds& keep);
  ~outlet_impl() override;
  outlet_impl(const outlet_impl&) = delete;
  outlet_impl& operator=(const outlet_impl&) = delete;

  sample_sender& sender() noexcept { return *sender_; }
  outlet_consumers& consumers() noexcept { return *consumers_; }
  const stream_info& info() const noexcept { return info_; }
  const context_use& context() const noexcept { return context_; }

 private:
  void bind_local();
  void on_readable(std::size_t index) override;
  void on_tick() override;
  void accept_subscriptions();
  // Accepts the waiting subscriptions if anything was sent since they were last accepted.
  void accept_after_sends();

  stream_info info_;
  context_use context_;
  // Before the sockets, so that they close while their allow-list is still checked.
  std::optional<outlet_guard> guard_;
  std::optional<sample_sender> sender_;  // owns the data socket
  zmq::socket_t router_;                 // the service socket
  std::optional<outlet_consumers> consumers_;
  std::optional<service_handler> service_;
  std::optional<discovery::responder> responder_;
  std::string ipc_dir_;        // the private directory of the local sockets, or ""
  local_listeners local_;      // its socket files, hidden while descriptors run short
  steady_time accepted_at_{};  // when subscriptions were last accepted (the loop's)
  // Last: the loop serves the outlet from joining until leaving, which comes first.
  std::optional<loop_membership> membership_;
};

}  // namespace navo::detail
