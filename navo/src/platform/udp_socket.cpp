/*
 * Wraps the IPv4 UDP calls of discovery and converts between host and network byte order at this
 * boundary. Opening, binding and the options set through set_int_option throw on failure, while
 * joining a group, choosing an interface, sending and receiving report it in their return value.
 * set_reuse_address must come before bind_socket to affect that bind, and set_packet_info before
 * the datagrams whose destination is wanted.
 */
#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "navo/error.hpp"

namespace navo::detail::platform {
namespace {

sockaddr_in to_sockaddr(ipv4_endpoint endpoint) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

// Reads errno, so no other system call may come between the failure and this call.
[[noreturn]] void fail(const std::string& what) {
  throw navo::error(what + ": " + std::strerror(errno));
}

void set_int_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    fail(std::string("cannot set ") + what + " on a discovery socket");
  }
}

// Linux selects the interface by index when it is nonzero and looks at the address only otherwise.
ip_mreqn to_mreqn(std::uint32_t group, const multicast_interface& on) noexcept {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_address.s_addr = htonl(on.address);
  request.imr_ifindex = static_cast<int>(on.index);
  return request;
}

}  // namespace

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, then takes the other's and leaves -1 there so that only one
// destructor closes it. Without the self-check, a self-move would close the descriptor and lose
// it.
unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::vector<multicast_interface> list_multicast_interfaces() {
  std::vector<multicast_interface> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const unsigned index = ::if_nametoindex(entry->ifa_name);
    // 0 is the lookup's failure value, for instance when the interface has gone since the list was
    // read.
    if (index == 0) continue;
    // getifaddrs gives one entry per address, so an interface with two IPv4 addresses appears
    // twice; the first entry wins.
    bool seen = false;
    for (const auto& known : found) seen = seen || known.index == index;
    if (seen) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    found.push_back({index, ntohl(address.sin_addr.s_addr), entry->ifa_name});
  }
  ::freeifaddrs(list);
  return found;
}

unique_fd open_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("cannot open a discovery socket");
  return unique_fd(fd);
}

void bind_socket(int fd, ipv4_endpoint local, const std::string& what) {
  const sockaddr_in address = to_sockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot bind " + what);
  }
}

std::uint16_t local_port(int fd) noexcept {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void set_reuse_address(int fd) {
  set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
}

void set_multicast_all(int fd, bool enabled) {
  set_int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, enabled ? 1 : 0, "IP_MULTICAST_ALL");
}

void set_packet_info(int fd) {
  set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO");
}

bool join_group(int fd, std::uint32_t group, const multicast_interface& on) noexcept {
  const ip_mreqn request = to_mreqn(group, on);
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

bool set_multicast_interface(int fd, const multicast_interface& on) noexcept {
  // Choosing the outgoing interface involves no group, so that field is 0.
  const ip_mreqn request = to_mreqn(0, on);
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
}

void set_multicast_loop(int fd, bool enabled) {
  set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, enabled ? 1 : 0, "IP_MULTICAST_LOOP");
}

void set_multicast_ttl(int fd, int ttl) {
  set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL");
}

void set_receive_buffer(int fd, int bytes) noexcept {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool send_datagram(int fd, const std::uint8_t* data, std::size_t size, ipv4_endpoint to) noexcept {
  const sockaddr_in address = to_sockaddr(to);
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address);
  } while (sent < 0 && errno == EINTR);
  // On a non-blocking socket a full send buffer also ends as false here; only an interrupted call
  // is repeated.
  return sent == static_cast<ssize_t>(size);
}

std::optional<received_datagram> receive_datagram(int fd, std::uint8_t* buffer,
                                                  std::size_t capacity) noexcept {
  sockaddr_in source{};
  iovec vector{buffer, capacity};
  // Room for one in_pktinfo message, aligned because the CMSG macros access it through cmsghdr
  // pointers.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr header{};
  header.msg_name = &source;
  header.msg_namelen = sizeof source;
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = ::recvmsg(fd, &header, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Only a negative count means nothing was read: an empty datagram gives 0 and is still returned,
  // with size 0.
  if (got < 0) return std::nullopt;
  received_datagram datagram;
  datagram.size = static_cast<std::size_t>(got);
  // The kernel drops what does not fit: 2000 bytes read into a 1500-byte buffer give size 1500 and
  // truncated true.
  datagram.truncated = (header.msg_flags & MSG_TRUNC) != 0;
  if (header.msg_namelen >= sizeof source && source.sin_family == AF_INET) {
    datagram.source = {ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
  }
  for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
    if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(item), sizeof info);
      // ipi_addr is the destination from the packet's header, so for multicast it is the group
      // address.
      datagram.destination = ntohl(info.ipi_addr.s_addr);
    }
  }
  return datagram;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) noexcept {
  pollfd entry{fd, POLLIN, 0};
  // Clamped before narrowing to int, since poll takes a negative timeout as no limit: -5 becomes 0
  // and checks once, while 2000000 becomes 1000000.
  const auto milliseconds = timeout.count() < 0 ? 0 : timeout.count();
  const int wait = milliseconds > 1000000 ? 1000000 : static_cast<int>(milliseconds);
  const int ready = ::poll(&entry, 1, wait);
  // A signal makes poll return -1, so false can come before the timeout has passed.
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) noexcept {
  in_addr address{};
  // inet_pton takes only the full four-part form, so "10.1" yields nothing.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string format_ipv4(std::uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

std::optional<std::uint32_t> resolve_ipv4(const std::string& host) {
  // Dotted text is answered here without asking the resolver, which may block on a name lookup.
  if (auto literal = parse_ipv4(host)) return literal;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return std::nullopt;
  }
  sockaddr_in address{};
  // Only the first result is used, and it is copied out before the list is freed.
  std::memcpy(&address, results->ai_addr, sizeof address);
  ::freeaddrinfo(results);
  return ntohl(address.sin_addr.s_addr);
}

}  // namespace navo::detail::platform
