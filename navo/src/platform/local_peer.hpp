#pragma once

// Questions about one local (unix) stream connection, asked of the descriptor that ZeroMQ's
// socket monitor names in its events, or of the peer address it gives the connection's
// messages. Such a connection has no address or port to name it: each end is a socket with an
// inode number of its own, and the kernel tells an end which socket is at the other one.
// Internal to the library.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace navo::detail::platform {

// Returns the inode number of this end of a connected local socket, or nothing when fd is
// not one.
std::optional<std::uint64_t> local_inode(int fd) noexcept;
// Returns the inode number of the socket at the other end, or nothing when fd is not a
// connected local socket or the system does not say (no socket diagnostics).
std::optional<std::uint64_t> local_peer_inode(int fd) noexcept;
// Returns the process id of the peer as it was when it connected, or nothing.
std::optional<pid_t> local_peer_pid(int fd) noexcept;
// Returns the process at the far end of a local connection from the peer address ZeroMQ gives
// its messages ("...:uid:gid:pid", from the system's credentials), or nothing for an address
// of another shape (a tcp peer's, say).
std::optional<pid_t> pid_in_peer_address(std::string_view address) noexcept;

}  // namespace navo::detail::platform
