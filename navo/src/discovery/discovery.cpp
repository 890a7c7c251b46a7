#include "discovery/discovery.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include "discovery/protocol.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"
#include "platform/udp_socket.hpp"

namespace navo::detail::discovery {

namespace {

// Every wait and deadline of discovery is on the monotonic clock.
using steady = std::chrono::steady_clock;

// The most datagrams one on_readable call reads, so a flood cannot hold the outlets' loop;
// whatever is left keeps the socket readable for its next poll.
constexpr int max_datagrams_per_call = 128;

// The most answers query() reads before it looks at the clock again.
constexpr int max_answers_per_wake = 256;

// When query() sends its rounds: at once, soon after for a datagram lost to a full buffer, then
// at a steady pace for outlets that start while it waits.
constexpr std::chrono::milliseconds first_resends[] = {std::chrono::milliseconds(50),
                                                       std::chrono::milliseconds(300)};
constexpr std::chrono::milliseconds resend_period(400);

// Many outlets answer one query at the same instant; room for them avoids a wait for the resend.
constexpr int query_receive_buffer_bytes = 1 << 20;

// The interface every outlet of the host listens on, whatever the scope.
platform::multicast_interface loopback_interface() {
  return {0, loopback_address, "lo"};
}

// Returns the configured group; settings::load checked it, a hand-made settings may not be.
std::uint32_t group_address(const settings& config) {
  const auto group = platform::parse_ipv4(config.multicast_group);
  if (!group || !is_multicast(*group)) {
    throw navo::config_error("multicast group '" + config.multicast_group +
                             "' is not an IPv4 multicast address");
  }
  return *group;
}

// Loopback always, since outlets in machine scope listen there; in network scope also every
// other interface that carries multicast.
std::vector<platform::multicast_interface> interfaces_in_scope(const settings& config) {
  std::vector<platform::multicast_interface> interfaces{loopback_interface()};
  if (config.scope == settings::scope_t::network) {
    for (auto& found : platform::list_multicast_interfaces()) {
      interfaces.push_back(std::move(found));
    }
  }
  return interfaces;
}

// Returns a fresh non-zero id, so answers to an earlier find or another process are told apart.
std::uint64_t new_query_id() {
  std::random_device entropy;
  std::uint64_t id = 0;
  while (id == 0) id = (std::uint64_t{entropy()} << 32) | entropy();
  return id;
}

}  // namespace

// The responder's state, allocated once so that serving a query allocates nothing.
struct responder::impl {
  // A copy: the outlet may outlive the settings object it was made from.
  settings config;
  matcher matches;
  // The group address, parsed once.
  std::uint32_t group = 0;
  // Bound to the discovery port and joined to the group; every query arrives here. In machine
  // scope it is bound to the group address, and unicast_receiver to 127.0.0.1, so that no
  // socket of a machine-scope outlet listens beyond this host.
  platform::unique_fd receiver;
  platform::unique_fd unicast_receiver;
  // Sends answers and relays from an ephemeral port, which also marks our own relays.
  platform::unique_fd sender;
  // The sender's port, by which our own relays are recognised when they loop back.
  std::uint16_t sender_port = 0;
  // The encoded answer; only its query id changes between answers.
  std::vector<std::uint8_t> answer;
  // Every datagram is read here; a longer one is reported truncated and dropped.
  std::array<std::uint8_t, max_query_bytes> buffer{};
  // Where a relayed copy of a unicast query is encoded.
  std::array<std::uint8_t, max_query_bytes> relay{};
  // The counters; atomic so that counters() may be read from another thread.
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> unmatched{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<std::uint64_t> withheld{0};
  // What may still be answered, and to whom.
  std::optional<answer_budget> budget;

  // Checks one datagram read into buffer and answers, relays or drops it.
  void handle(const platform::received_datagram& datagram);
  // Sends the relayed copy of a unicast query to the loopback group.
  void forward(const query_message& query, ipv4_endpoint asker);
};

responder::responder(const settings& config, std::string advert, matcher matches,
                     const answer_limits& limits)
    : impl_(std::make_unique<impl>()) {
  if (advert.empty() || advert.size() > max_advert_bytes) {
    throw std::invalid_argument("a discovery advert holds 1 to " +
                                std::to_string(max_advert_bytes) + " bytes, not " +
                                std::to_string(advert.size()));
  }
  auto& self = *impl_;
  self.config = config;
  self.matches = std::move(matches);
  self.group = group_address(config);
  self.answer.resize(max_answer_bytes);
  const std::size_t answer_size =
      encode_answer({0, advert}, self.answer.data(), self.answer.size());
  if (answer_size == 0) throw std::invalid_argument("a discovery advert cannot hold a NUL byte");
  self.answer.resize(answer_size);
  self.budget.emplace(limits);

  const bool machine = config.scope == settings::scope_t::machine;
  self.receiver = platform::open_udp_socket();
  const int receiver = self.receiver.get();
  platform::set_reuse_address(receiver);
  platform::set_multicast_all(receiver, false);
  platform::set_packet_info(receiver);
  // In network scope the wildcard address is the only one that receives both the group and
  // unicast from peers; handle() drops what comes from outside the scope.
  platform::bind_socket(receiver, {machine ? self.group : 0, config.port},
                        "the discovery port " + std::to_string(config.port));
  if (machine) {
    self.unicast_receiver = platform::open_udp_socket();
    const int unicast = self.unicast_receiver.get();
    platform::set_reuse_address(unicast);
    platform::set_packet_info(unicast);
    platform::bind_socket(unicast, {loopback_address, config.port},
                          "the discovery port " + std::to_string(config.port) + " on 127.0.0.1");
  }
  if (!platform::join_group(receiver, self.group, loopback_interface())) {
    throw navo::error("cannot join the discovery group " + config.multicast_group +
                      " on 127.0.0.1: " + std::strerror(errno));
  }
  if (config.scope == settings::scope_t::network) {
    // An interface that refuses the group (no multicast route, too many memberships) only
    // narrows what this outlet hears; loopback and the others still work.
    for (const auto& on : platform::list_multicast_interfaces()) {
      platform::join_group(receiver, self.group, on);
    }
  }

  self.sender = platform::open_udp_socket();
  const int sender = self.sender.get();
  platform::bind_socket(sender, {*platform::parse_ipv4(config.bind_address()), 0},
                        "a discovery answer socket");
  // Relays stay on this host: loopback, delivered to our own listeners, never routed.
  if (!platform::set_multicast_interface(sender, loopback_interface())) {
    throw navo::error(std::string("cannot send discovery relays on 127.0.0.1: ") +
                      std::strerror(errno));
  }
  platform::set_multicast_loop(sender, true);
  platform::set_multicast_ttl(sender, 0);
  // Nothing is ever sent to this socket; a stray datagram should not hold kernel memory.
  platform::set_receive_buffer(sender, 4096);
  self.sender_port = platform::local_port(sender);
}

responder::~responder() = default;

std::vector<int> responder::descriptors() const {
  std::vector<int> fds{impl_->receiver.get()};
  if (impl_->unicast_receiver.get() >= 0) fds.push_back(impl_->unicast_receiver.get());
  return fds;
}

void responder::on_readable() noexcept {
  auto& self = *impl_;
  for (const int fd : descriptors()) {
    for (int i = 0; i < max_datagrams_per_call; ++i) {
      const auto datagram = platform::receive_datagram(fd, self.buffer.data(), self.buffer.size());
      if (!datagram) break;
      try {
        self.handle(*datagram);
      } catch (...) {
        // Only the outlet's matcher can throw here; a query it cannot judge goes unanswered.
        self.unmatched.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

responder_counters responder::counters() const {
  const auto& self = *impl_;
  responder_counters result;
  result.queries_answered = self.answered.load(std::memory_order_relaxed);
  result.queries_unmatched = self.unmatched.load(std::memory_order_relaxed);
  result.datagrams_dropped = self.dropped.load(std::memory_order_relaxed);
  result.queries_relayed = self.relayed.load(std::memory_order_relaxed);
  result.answers_withheld = self.withheld.load(std::memory_order_relaxed);
  return result;
}

void responder::impl::handle(const platform::received_datagram& datagram) {
  const auto drop = [this] { dropped.fetch_add(1, std::memory_order_relaxed); };
  if (datagram.truncated) return drop();
  const auto parsed = parse_query(buffer.data(), datagram.size);
  if (!parsed) return drop();
  const query_message& query = parsed;
  const bool machine = config.scope == settings::scope_t::machine;
  ipv4_endpoint reply_to = datagram.source;
  if (query.relayed) {
    // A relay is a host-internal message: only a responder of this host may send one, and in
    // machine scope only on behalf of an asker on this host.
    if (!is_loopback(datagram.source.address)) return drop();
    if (datagram.source.port == sender_port) return;  // our own relay, already answered
    if (machine && !is_loopback(query.origin.address)) return drop();
    reply_to = query.origin;
    if (!is_loopback(reply_to.address) && datagram.size - origin_bytes < min_answered_query_bytes) {
      return drop();
    }
  } else {
    if (machine && !is_loopback(datagram.source.address)) return drop();
    if (reply_to.port == 0) return drop();
    // A short query from off this host may carry a forged source; it is neither answered nor
    // relayed (a relay's copy carries the padding on, so the outlets it reaches judge alike).
    if (!is_loopback(reply_to.address) && datagram.size < min_answered_query_bytes) return drop();
    // A unicast query reached only this socket of all those sharing the port: pass it on to
    // the other outlets of the host, once; a relay is never relayed again.
    if (datagram.destination != 0 && !is_multicast(datagram.destination)) {
      forward(query, datagram.source);
    }
  }
  const bool matched =
      query.property == stream_property::any || (matches && matches(query.property, query.value));
  if (!matched) {
    unmatched.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Checked last, so only answers that would go count against the budget.
  if (!budget->take(reply_to.address, answer.size(), steady::now())) {
    withheld.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  patch_query_id(answer.data(), query.query_id);
  platform::send_datagram(sender.get(), answer.data(), answer.size(), reply_to);
  answered.fetch_add(1, std::memory_order_relaxed);
}

void responder::impl::forward(const query_message& query, ipv4_endpoint asker) {
  query_message copy = query;
  copy.relayed = true;
  copy.origin = asker;
  const std::size_t size = encode_query(copy, relay.data(), relay.size());
  if (size != 0 &&
      platform::send_datagram(sender.get(), relay.data(), size, {group, config.port})) {
    relayed.fetch_add(1, std::memory_order_relaxed);
  }
}

void query(const settings& config, stream_property property, const std::string& value, int minimum,
           std::chrono::nanoseconds timeout, const answer_handler& on_answer) {
  query_message message;
  message.property = property;
  if (property != stream_property::any) message.value = value;
  message.query_id = new_query_id();
  // Padded so that outlets on other hosts answer it; machine scope pads alike, one form for all.
  const std::size_t unpadded = header_bytes + query_fixed_bytes + message.value.size();
  if (unpadded < min_answered_query_bytes) message.padding = min_answered_query_bytes - unpadded;
  std::array<std::uint8_t, max_query_bytes> datagram{};
  const std::size_t datagram_size = encode_query(message, datagram.data(), datagram.size());
  if (datagram_size == 0) {
    throw std::invalid_argument("a query value holds at most " + std::to_string(max_value_bytes) +
                                " bytes and no NUL byte");
  }
  const std::uint32_t group = group_address(config);
  const bool machine = config.scope == settings::scope_t::machine;

  platform::unique_fd socket = platform::open_udp_socket();
  const int fd = socket.get();
  platform::bind_socket(fd, {*platform::parse_ipv4(config.bind_address()), 0},
                        "a discovery query socket");
  platform::set_multicast_loop(fd, true);
  platform::set_multicast_ttl(fd, machine ? 0 : config.multicast_ttl);
  platform::set_receive_buffer(fd, query_receive_buffer_bytes);

  const auto interfaces = interfaces_in_scope(config);
  std::vector<ipv4_endpoint> peers;
  for (const auto& host : config.peers) {
    const auto address = platform::resolve_ipv4(host);
    // Machine scope never sends off this host, whatever a name resolves to.
    if (address && (!machine || is_loopback(*address))) peers.push_back({*address, config.port});
  }
  const auto send_round = [&] {
    for (const auto& on : interfaces) {
      if (platform::set_multicast_interface(fd, on)) {
        platform::send_datagram(fd, datagram.data(), datagram_size, {group, config.port});
      }
    }
    for (const auto& peer : peers) {
      platform::send_datagram(fd, datagram.data(), datagram_size, peer);
    }
  };

  const auto start = steady::now();
  const auto deadline = start + std::chrono::duration_cast<steady::duration>(timeout);
  auto next_round = start;
  std::size_t rounds = 0;
  std::vector<std::uint8_t> buffer(max_answer_bytes);
  int fresh = 0;
  while (true) {
    auto now = steady::now();
    if (now >= next_round) {
      send_round();
      next_round = rounds < std::size(first_resends) ? start + first_resends[rounds]
                                                     : next_round + resend_period;
      ++rounds;
    }
    if (now >= deadline) return;
    const auto wake = std::min(next_round, deadline);
    // Round up so the wait never ends just short of the moment it waits for.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    if (!platform::wait_readable(fd, wait)) continue;
    for (int i = 0; i < max_answers_per_wake; ++i) {
      const auto received = platform::receive_datagram(fd, buffer.data(), buffer.size());
      if (!received) break;
      if (received->truncated) continue;
      const auto parsed = parse_answer(buffer.data(), received->size);
      // Answers to another query (an earlier find, another process) are not ours to count.
      if (!parsed || parsed.query_id != message.query_id) continue;
      const std::string advert(parsed.advert);
      if (on_answer(advert, platform::format_ipv4(received->source.address)) && minimum > 0 &&
          ++fresh >= minimum) {
        return;
      }
    }
  }
}

}  // namespace navo::detail::discovery
