#pragma once

// Where an outlet's two sockets are reached: tcp from anywhere, and local (ipc) sockets in a
// private directory for consumers on the same host. Internal to the library.

#include <string>

#include "platform/host_identity.hpp"
#include "stream_info_impl.hpp"

namespace navo::detail {

// The first protocol version whose adverts carry host_id and ipc_dir.
constexpr std::int32_t ipc_protocol_version = 102;

// The two sockets of an outlet.
enum class outlet_socket { data, service };

// Returns the ipc endpoint of that socket in dir.
std::string ipc_endpoint(const std::string& dir, outlet_socket socket);

// Returns true when text may name an advert's ipc directory: an absolute path short enough
// for its sockets, without "..", and nothing a peer could use to point elsewhere.
inline bool usable_ipc_dir(const std::string& text) {
  if (text.empty() || text.front() != '/' || text.size() + 8 > max_socket_path) return false;
  if (text.find("/..") != std::string::npos) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Returns true when the stream's producer is on this host and its local sockets are there.
bool reach_by_ipc(const stream_info_impl& info);

// Returns the endpoint a consumer connects that socket to: ipc on the same host, else tcp.
std::string connect_endpoint(const stream_info_impl& info, outlet_socket socket);

}  // namespace navo::detail
