/*
 * Answers who is at the other end of a unix stream socket, by inode or by process id. The
 * descriptor-based questions first pass one check that the descriptor is such a socket. The peer's
 * inode then takes two steps: fstat gives this end's own inode, and a netlink query keyed by it
 * returns the peer's. Reading a pid out of an address is pure text parsing. Failures come back as
 * nullopt.
 */
#include "platform/local_peer.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace navo::detail::platform {

namespace {

bool is_local_stream(int fd) noexcept {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  // A negative fd stops here, before any system call sees it.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
      domain != AF_UNIX) {
    return false;
  }
  length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// Netlink pads headers and attributes to 4 bytes: 5 becomes 8, while 8 stays 8.
constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Reads the peer attribute out of the kernel's answer about the socket with inode `inode`.
std::optional<std::uint64_t> peer_in_answer(const unsigned char* data, std::size_t size,
                                            std::uint32_t inode) noexcept {
  nlmsghdr header{};
  unix_diag_msg message{};
  const std::size_t body = align4(sizeof header);
  // An error reply or a failed recv, passed in as size 0, can be too short; this check precedes
  // both copies. Copying with memcpy also avoids reading structs from a possibly misaligned
  // buffer.
  if (size < body + sizeof message) return std::nullopt;
  std::memcpy(&header, data, sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > size) return std::nullopt;
  std::memcpy(&message, data + body, sizeof message);
  if (message.udiag_ino != inode) return std::nullopt;
  // The message header and the diag body take 16 bytes each, so attributes start at offset 32.
  for (std::size_t at = body + align4(sizeof message); at + sizeof(rtattr) <= header.nlmsg_len;) {
    rtattr attribute{};
    std::memcpy(&attribute, data + at, sizeof attribute);
    // A length below the attribute's own header could leave the loop stuck in place, and one past
    // the message end would read beyond it.
    if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > header.nlmsg_len) break;
    if (attribute.rta_type == UNIX_DIAG_PEER &&
        attribute.rta_len >= align4(sizeof attribute) + sizeof(std::uint32_t)) {
      std::uint32_t value = 0;
      std::memcpy(&value, data + at + align4(sizeof attribute), sizeof value);
      return value;
    }
    at += align4(attribute.rta_len);
  }
  return std::nullopt;
}

// One socket-diagnostics question over netlink: which socket is at the other end of the
// local socket with inode `inode`.
std::optional<std::uint64_t> ask_peer(std::uint32_t inode) noexcept {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  // All state bits are set so that the socket's state does not filter it out.
  query.request.udiag_states = ~0U;
  query.request.udiag_ino = inode;
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0U;  // any
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint64_t> peer;
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    std::array<unsigned char, 1024> answer{};
    const ssize_t got = ::recv(nl, answer.data(), answer.size(), 0);
    peer = peer_in_answer(answer.data(), got > 0 ? static_cast<std::size_t>(got) : 0, inode);
  }
  ::close(nl);
  return peer;
}

}  // namespace

std::optional<std::uint64_t> local_inode(int fd) noexcept {
  if (!is_local_stream(fd)) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<std::uint64_t> local_peer_inode(int fd) noexcept {
  const auto own = local_inode(fd);
  // The query carries a 32-bit inode, so a larger number is refused; cutting it down would ask
  // about another socket.
  if (!own || *own > 0xffffffffULL) return std::nullopt;
  return ask_peer(static_cast<std::uint32_t>(*own));
}

std::optional<pid_t> local_peer_pid(int fd) noexcept {
  if (!is_local_stream(fd)) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.pid;
}

std::optional<pid_t> pid_in_peer_address(std::string_view address) noexcept {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= address.size() ||
      std::count(address.begin(), address.end(), ':') < 3) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    // The bound is tested before multiplying: from 99999999 the next digit gives at most
    // 999999999, which fits pid_t.
    if (address[i] < '0' || address[i] > '9' || pid > 99999999) return std::nullopt;
    pid = pid * 10 + (address[i] - '0');
  }
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

}  // namespace navo::detail::platform
