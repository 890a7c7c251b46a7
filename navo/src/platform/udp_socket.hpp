#pragma once

// IPv4 UDP sockets and interfaces, the part of discovery that talks to the operating system.
// Addresses and ports are in host byte order everywhere above this file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace navo::detail {

// An IPv4 address and port in host byte order.
struct ipv4_endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// 127.0.0.1 in host byte order.
constexpr std::uint32_t loopback_address = 0x7F000001u;

// Returns whether address lies in 127.0.0.0/8.
constexpr bool is_loopback(std::uint32_t address) noexcept {
  return (address >> 24) == 127;
}

// Returns whether address lies in 224.0.0.0/4.
constexpr bool is_multicast(std::uint32_t address) noexcept {
  return (address >> 28) == 0xE;
}

namespace platform {

// An owned socket descriptor, closed on destruction; -1 when empty.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd();
  unique_fd(unique_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// An interface that can carry multicast, with its first IPv4 address.
struct multicast_interface {
  unsigned index = 0;
  std::uint32_t address = 0;
  std::string name;
};

// Returns the interfaces that are up, multicast-capable and hold an IPv4 address, loopback
// excluded, one entry per interface; empty when the list cannot be read.
std::vector<multicast_interface> list_multicast_interfaces();

// Opens a non-blocking, close-on-exec UDP socket. Throws navo::error with the system's reason.
unique_fd open_udp_socket();

// Binds fd to local; throws navo::error naming what ("the discovery port 16571") and the reason.
void bind_socket(int fd, ipv4_endpoint local, const std::string& what);

// Returns the port fd is bound to, or 0 when unknown.
std::uint16_t local_port(int fd) noexcept;

// Lets several sockets of this host bind the same port (every outlet binds the discovery port).
void set_reuse_address(int fd);

// Restricts fd to the groups it joined itself; Linux otherwise delivers every group any socket
// of the host joined on that port.
void set_multicast_all(int fd, bool enabled);

// Makes receive_datagram report each datagram's destination address.
void set_packet_info(int fd);

// Joins group on the interface with that index and address; returns false when refused.
bool join_group(int fd, std::uint32_t group, const multicast_interface& on) noexcept;

// Chooses the interface multicast datagrams from fd leave by; returns false when refused.
bool set_multicast_interface(int fd, const multicast_interface& on) noexcept;

// Sets whether multicast from fd is also delivered to this host, and its time to live.
void set_multicast_loop(int fd, bool enabled);
void set_multicast_ttl(int fd, int ttl);

// Sets the kernel receive buffer of fd; best effort.
void set_receive_buffer(int fd, int bytes) noexcept;

// Sends one datagram to `to`; returns false when the kernel refused it.
bool send_datagram(int fd, const std::uint8_t* data, std::size_t size, ipv4_endpoint to) noexcept;

// One datagram read by receive_datagram.
struct received_datagram {
  std::size_t size = 0;    // bytes stored in the buffer
  bool truncated = false;  // the datagram was longer than the buffer
  ipv4_endpoint source;
  std::uint32_t destination = 0;  // with set_packet_info, the address it was sent to; else 0
};

// Reads one pending datagram into buffer; returns nothing when none is pending or on error.
std::optional<received_datagram> receive_datagram(int fd, std::uint8_t* buffer,
                                                  std::size_t capacity) noexcept;

// Waits until fd is readable or the timeout passes; returns whether it is readable.
bool wait_readable(int fd, std::chrono::milliseconds timeout) noexcept;

// Returns the address text holds in dotted form ("10.0.0.1"), or nothing when it holds none.
std::optional<std::uint32_t> parse_ipv4(const std::string& text) noexcept;

// Returns address as dotted text.
std::string format_ipv4(std::uint32_t address);

// Returns the first IPv4 address of host (dotted text or a name), or nothing when unresolved.
std::optional<std::uint32_t> resolve_ipv4(const std::string& host);

}  // namespace platform
}  // namespace navo::detail
