#pragma once

// Headroom for an outlet's local (ipc) sockets. ZeroMQ's listener for local sockets aborts the
// process when accepting a connection fails for want of a descriptor (its tcp listener only
// reports it and tries again), so consumers connect locally only while the producer has
// descriptors to spare. An outlet offers its local sockets when the process has
// local_room_to_offer descriptors spare; once fewer than local_room_to_keep are, it hides the
// socket files (a rename: the listeners and the consumers connected through them stay), so
// that new consumers find none and use tcp; it shows them again when the room is back. Its
// listen queues are short, so that few connections can still arrive once it hid them. A
// consumer connects locally only with as much room in its own process, which is the
// producer's too when both are in one. Internal to the library.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace navo::detail {

constexpr std::size_t local_room_to_offer = 128;
constexpr std::size_t local_room_to_keep = 64;
// The listen queue of each local socket: connections the system completed that wait for
// ZeroMQ to accept them. Beyond it a consumer's connect is refused for now and tried again.
constexpr int local_backlog = 8;

// Returns true when this process has at least `room` descriptors spare, or cannot tell.
bool room_for_local_connections(std::size_t room = local_room_to_offer) noexcept;

// Whether an outlet's local sockets are to be shown or hidden, as the process's spare
// descriptors require. One serves every outlet of the process (outlet/outlet_loop.cpp).
class local_headroom {
 public:
  // Returns false (hide) when some sockets are shown and fewer than local_room_to_keep
  // descriptors are spare, true (show) when some are hidden and local_room_to_offer are,
  // nothing otherwise; looks at most every few milliseconds. Never throws.
  std::optional<bool> verdict(bool some_shown, bool some_hidden) noexcept;

 private:
  std::optional<std::chrono::steady_clock::time_point> checked_at_;  // when it last looked
};

// The socket files of one outlet's private directory, shown or hidden.
class local_listeners {
 public:
  local_listeners() = default;
  // dir holds the bound sockets "data" and "service"; empty for none.
  explicit local_listeners(std::string dir) : dir_(std::move(dir)) {}

  bool empty() const noexcept { return dir_.empty(); }
  // Shows or hides the socket files, unless they already are. Never throws.
  void show(bool shown) noexcept;
  bool hidden() const noexcept { return hidden_; }

 private:
  void rename_all(bool hide) noexcept;

  std::string dir_;
  bool hidden_ = false;
};

// The name a socket file has while it is hidden.
inline std::string hidden_socket_name(const std::string& file) {
  return file + ".hidden";
}

}  // namespace navo::detail
