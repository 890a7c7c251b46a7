#pragma once

// Questions about one TCP connection, asked of the descriptor that ZeroMQ's socket monitor
// names in its events. Internal to the library.

#include <cstdint>
#include <optional>

#include "platform/udp_socket.hpp"

namespace navo::detail::platform {

// Returns the far end of a connected TCP socket, or nothing when fd is not one.
std::optional<ipv4_endpoint> tcp_peer(int fd) noexcept;
// Returns the near end of a TCP socket, or nothing when fd is not one.
std::optional<ipv4_endpoint> tcp_local(int fd) noexcept;
// Returns how many payload bytes the connection has received from its peer, or nothing.
std::optional<std::uint64_t> tcp_bytes_received(int fd) noexcept;
// Shuts the connection down both ways; whoever owns the descriptor sees it fail and closes it.
void tcp_cut(int fd) noexcept;

}  // namespace navo::detail::platform
