#pragma once

// What the discovery suites share: responders and queries on loopback, raw datagrams, settings
// from a table, and two network namespaces running the probe.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "discovery/discovery.hpp"
#include "discovery/protocol.hpp"
#include "discovery/settings.hpp"
#include "find_streams_impl.hpp"
#include "hosts.hpp"
#include "platform/udp_socket.hpp"
#include "support.hpp"

namespace discovery_fixtures {

using namespace navo::detail;
using namespace navo::detail::discovery;
using bytes = std::vector<std::uint8_t>;

// Returns a UDP port no socket of this host holds now, so parallel test processes each get
// their own discovery traffic.
inline std::uint16_t free_port() {
  auto probe = platform::open_udp_socket();
  platform::bind_socket(probe.get(), {0, 0}, "a probe socket");
  return platform::local_port(probe.get());
}

// Machine-scope settings on a port of this test's own.
inline settings test_settings() {
  settings config;
  config.port = free_port();
  return config;
}

// An outlet as discovery sees it: five properties and an advert that carries its uid.
struct fake_stream {
  std::string name, type, source_id, hostname, uid;

  std::string advert() const {
    return "<info><name>" + name + "</name><type>" + type + "</type><uid>" + uid + "</uid></info>";
  }
  bool matches(stream_property property, std::string_view value) const {
    const std::map<stream_property, std::string> fields{{stream_property::name, name},
                                                        {stream_property::type, type},
                                                        {stream_property::source_id, source_id},
                                                        {stream_property::hostname, hostname},
                                                        {stream_property::uid, uid}};
    const auto field = fields.find(property);
    return field != fields.end() && field->second == value;
  }
};

inline std::string uid_of(const std::string& advert) {
  const auto open = advert.find("<uid>");
  const auto close = advert.find("</uid>");
  if (open == std::string::npos || close == std::string::npos) return {};
  return advert.substr(open + 5, close - open - 5);
}

// Responders for the given streams, driven by one thread the way the outlets' loop drives
// theirs: poll the descriptors, call on_readable.
class responder_pool {
 public:
  responder_pool(const settings& config, const std::vector<fake_stream>& streams,
                 const answer_limits& limits = {}) {
    for (const auto& stream : streams) {
      responders_.push_back(std::make_unique<responder>(
          config, stream.advert(),
          [stream](stream_property property, std::string_view value) {
            return stream.matches(property, value);
          },
          limits));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~responder_pool() {
    stop_ = true;
    thread_.join();
  }
  responder_pool(const responder_pool&) = delete;
  responder_pool& operator=(const responder_pool&) = delete;

  responder_counters total() const {
    responder_counters sum;
    for (const auto& r : responders_) {
      const auto c = r->counters();
      sum.queries_answered += c.queries_answered;
      sum.queries_unmatched += c.queries_unmatched;
      sum.datagrams_dropped += c.datagrams_dropped;
      sum.queries_relayed += c.queries_relayed;
      sum.answers_withheld += c.answers_withheld;
    }
    return sum;
  }

 private:
  void run() {
    std::vector<pollfd> watched;
    std::vector<responder*> owner;  // the responder of each watched descriptor
    for (const auto& r : responders_) {
      for (int fd : r->descriptors()) {
        watched.push_back({fd, POLLIN, 0});
        owner.push_back(r.get());
      }
    }
    while (!stop_) {
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents != 0) owner[i]->on_readable();
      }
    }
  }

  std::vector<std::unique_ptr<responder>> responders_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a query by the property's public name ("" for all); returns the uids found, each with
// the address that answered.
inline std::map<std::string, std::string> find(const settings& config, const std::string& property,
                                               const std::string& value, int minimum,
                                               double seconds) {
  std::map<std::string, std::string> found;
  const auto named = property.empty() ? stream_property::any : property_named(property).value();
  query(config, named, value, minimum, wait_duration(seconds),
        [&found](const std::string& advert, const std::string& address) {
          return found.emplace(uid_of(advert), address).second;
        });
  return found;
}

inline std::set<std::string> uids(const std::map<std::string, std::string>& found) {
  std::set<std::string> result;
  for (const auto& [uid, address] : found) result.insert(uid);
  return result;
}

// A bare UDP socket on loopback that plays a misbehaving peer: sends raw datagrams to the
// discovery group or port and reads what comes back.
class raw_peer {
 public:
  explicit raw_peer(const settings& config)
      : socket_(platform::open_udp_socket()),
        group_(*platform::parse_ipv4(config.multicast_group)),
        port_(config.port) {
    platform::bind_socket(socket_.get(), {loopback_address, 0}, "a test socket");
    platform::set_multicast_interface(socket_.get(), {0, loopback_address, "lo"});
    platform::set_multicast_ttl(socket_.get(), 0);
    platform::set_multicast_loop(socket_.get(), true);
  }

  void to_group(const bytes& datagram) const {
    ASSERT_TRUE(
        platform::send_datagram(socket_.get(), datagram.data(), datagram.size(), {group_, port_}));
  }
  void to_port(const bytes& datagram) const {
    ASSERT_TRUE(platform::send_datagram(socket_.get(), datagram.data(), datagram.size(),
                                        {loopback_address, port_}));
  }
  ipv4_endpoint endpoint() const { return {loopback_address, platform::local_port(socket_.get())}; }
  int fd() const { return socket_.get(); }

  // Collects the adverts of answers to query_id until `count` arrived or a second passed.
  std::multiset<std::string> answers(std::uint64_t query_id, std::size_t count) const {
    std::multiset<std::string> adverts;
    bytes buffer(max_answer_bytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (adverts.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!platform::wait_readable(socket_.get(), std::chrono::milliseconds(50))) continue;
      while (auto got = platform::receive_datagram(socket_.get(), buffer.data(), buffer.size())) {
        const auto parsed = parse_answer(buffer.data(), got->size);
        if (parsed && parsed.query_id == query_id) {
          adverts.insert(uid_of(std::string(parsed.advert)));
        }
      }
    }
    return adverts;
  }

 private:
  platform::unique_fd socket_;
  std::uint32_t group_;
  std::uint16_t port_;
};

inline bytes encoded_query(const query_message& message) {
  bytes out(max_query_bytes);
  out.resize(encode_query(message, out.data(), out.size()));
  return out;
}

inline bytes encoded_answer(std::uint64_t query_id, const std::string& advert) {
  bytes out(max_answer_bytes);
  out.resize(encode_answer({query_id, advert}, out.data(), out.size()));
  return out;
}

// Returns the datagram with one change applied.
inline bytes mutated(bytes datagram, const std::function<void(bytes&)>& change) {
  change(datagram);
  return datagram;
}

// NAVO_* settings by name.
using environment = std::map<std::string, std::string>;

inline settings::env_lookup lookup(const environment& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto found = env.find(name);
    return found != env.end() ? std::optional<std::string>(found->second) : std::nullopt;
  };
}

// ---------------------------------------------------------------------------------------------
// Network scope between two namespaces, each standing for a host

using navo_test::child_process;
using navo_test::run_quietly;

// Two namespaces joined by a veth pair: host a at 10.213.0.1, host b at 10.213.0.2.
class two_hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.error();
    a_ = hosts_.a();
    b_ = hosts_.b();
    veth_a_ = hosts_.veth_a();
    port_ = std::to_string(free_port());
  }

  // Starts the probe inside a namespace with the given NAVO_* settings.
  std::unique_ptr<child_process> probe(const std::string& ns, const environment& env,
                                       const std::vector<std::string>& args) const {
    std::vector<std::string> command{"ip", "netns", "exec",
                                     ns,   "env",   "NAVO_DISCOVERY_PORT=" + port_};
    for (const auto& [name, value] : env) command.push_back(name + "=" + value);
    command.push_back(NAVO_DISCOVERY_PROBE);
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<child_process>(command, navo_test::until_stdin_closes());
  }

  // Starts COUNT outlets in a namespace and waits until they listen.
  std::unique_ptr<child_process> serve(const std::string& ns, const environment& env, int count,
                                       const std::string& prefix) const {
    auto child = probe(ns, env, {"serve", std::to_string(count), prefix});
    EXPECT_EQ(child->read_line(std::chrono::seconds(10)), "ready");
    return child;
  }

  // Runs a find in a namespace; returns its "ADDRESS UID" lines, sorted.
  std::set<std::string> find_from(const std::string& ns, const environment& env, int minimum,
                                  const std::string& seconds) const {
    auto child = probe(ns, env, {"find", std::to_string(minimum), seconds});
    const auto lines = child->lines(std::chrono::seconds(30));
    EXPECT_EQ(child->wait(), 0);
    return {lines.begin(), lines.end()};
  }

  navo_test::host_pair hosts_{"disc", 213};
  std::string a_, b_, port_;
  std::string veth_a_;  // host a's end of the link
};

}  // namespace discovery_fixtures
