#pragma once

// Whether the outlet an inlet listens to is still there, judged so that the inlet's own
// pauses never count against it. Internal to the library.
//
// Two signs tell: the data connection closing (the socket monitor reports it as soon as
// the outlet's system closes the connection, so a producer that dies on this host is
// noticed at once) and silence (no message, not even a heartbeat, for longer than the
// limit, for a host that went away without a word). Silence is counted only over time this
// process was running: when a wait ends much later than planned, the process was stopped
// (a debugger, a suspended job) and whatever the outlet sent meanwhile still sits in the
// socket, so that time is forgiven.

#include <atomic>
#include <cstdint>
#include <optional>

#include <zmq.hpp>

#include "steady_time.hpp"

namespace navo::detail {

class context_use;

class outlet_liveness {
 public:
  // Watches sub, a SUB socket of the shared context that is not connected yet.
  outlet_liveness(const context_use& context, zmq::socket_t& sub, steady_time now);
  ~outlet_liveness();
  outlet_liveness(const outlet_liveness&) = delete;
  outlet_liveness& operator=(const outlet_liveness&) = delete;

  // Returns the socket to poll for connection events.
  zmq::socket_t& events() noexcept { return monitor_; }
  // Reads every waiting connection event.
  void read_events();

  // Records that the outlet was heard from; whoever reads the data socket may call it.
  void heard(steady_time now) noexcept { last_heard_.store(now); }
  // Records a wait that was planned to end at `planned` and ended at `now`.
  void woke(steady_time planned, steady_time now) noexcept;

  // Returns how long the outlet was silent, not counting this process's own pauses.
  steady_clock::duration silence(steady_time now) const noexcept {
    return now - last_heard_.load();
  }
  // Returns true once the data connection was closed from the other side.
  bool disconnected() const noexcept { return disconnected_; }
  // Returns the local port of a tcp data connection, once connected.
  std::optional<std::uint16_t> local_port() const noexcept { return local_port_; }
  // Returns the inode of this end of a local (ipc) data connection, once connected.
  std::optional<std::uint64_t> local_inode() const noexcept { return local_inode_; }

 private:
  zmq::socket_t* sub_;
  zmq::socket_t monitor_;
  std::atomic<steady_time> last_heard_;
  bool disconnected_ = false;
  std::optional<std::uint16_t> local_port_;
  std::optional<std::uint64_t> local_inode_;
};

}  // namespace navo::detail
