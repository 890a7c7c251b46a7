/*
 * Asks the kernel about a TCP connection through a descriptor owned elsewhere, which is never
 * closed here. Both address questions share one template that differs only in the system call
 * passed in.
 */
#include "platform/tcp_peer.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace navo::detail::platform {

namespace {

template <class Query>
std::optional<ipv4_endpoint> endpoint_of(int fd, Query query) noexcept {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // An IPv6 socket fails the family test and gives nothing.
  if (fd < 0 || query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The kernel fills in network byte order, while ipv4_endpoint holds host order.
  return ipv4_endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace

std::optional<ipv4_endpoint> tcp_peer(int fd) noexcept {
  return endpoint_of(fd, ::getpeername);
}

std::optional<ipv4_endpoint> tcp_local(int fd) noexcept {
  return endpoint_of(fd, ::getsockname);
}

std::optional<std::uint64_t> tcp_bytes_received(int fd) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info.tcpi_bytes_received;
}

void tcp_cut(int fd) noexcept {
  // shutdown leaves the descriptor number in use, so its owner can still close it.
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

}  // namespace navo::detail::platform
