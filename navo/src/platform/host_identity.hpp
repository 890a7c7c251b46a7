#pragma once

// What tells this host apart from others, and where its private socket files go. Internal to
// the library.

#include <cstddef>
#include <string>

namespace navo::detail {

// Returns text that is the same for every process of this boot of this machine in this
// network namespace, and differs elsewhere; "" when the system does not say. Another network
// namespace counts as another host: its consumers reach outlets through the network, as a
// consumer on another machine would.
const std::string& host_identity();

// Makes a new directory only this user can enter, for socket files, and returns its path;
// "" when none could be made. Uses $TMPDIR when a socket path under it fits, else /tmp. The
// directory holds a file "owner" naming this process (id, start time, pid namespace). The
// first call for a base also removes the directories there that outlets ended by a signal
// left: this user's, named as these are, holding only sockets and an owner file whose
// process is gone (without an owner file: whose sockets all refuse a connection), or without
// a socket for over a minute.
std::string make_private_dir();

// Removes the directory made by make_private_dir() and everything in it; never throws.
void remove_private_dir(const std::string& path) noexcept;

// The longest path a local socket may have.
constexpr std::size_t max_socket_path = 107;

}  // namespace navo::detail
