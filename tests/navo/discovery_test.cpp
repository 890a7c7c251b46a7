// Discovery: the datagram format, responders and queries on loopback, the settings, and the
// network scope between two network namespaces this test creates and removes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discovery.hpp"
#include "discovery/protocol.hpp"
#include "discovery/settings.hpp"
#include "find_streams_impl.hpp"
#include "hosts.hpp"
#include "navo/error.hpp"
#include "navo/security.hpp"
#include "platform/udp_socket.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using namespace navo::detail;
using namespace navo::detail::discovery;
using bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Fixtures

// Returns a UDP port no socket of this host holds now, so parallel test processes each get
// their own discovery traffic.
std::uint16_t free_port() {
  auto probe = platform::open_udp_socket();
  platform::bind_socket(probe.get(), {0, 0}, "a probe socket");
  return platform::local_port(probe.get());
}

// Machine-scope settings on a port of this test's own.
settings test_settings() {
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

std::string uid_of(const std::string& advert) {
  const auto open = advert.find("<uid>");
  const auto close = advert.find("</uid>");
  if (open == std::string::npos || close == std::string::npos) return {};
  return advert.substr(open + 5, close - open - 5);
}

// Responders for the given streams, driven by one thread the way an outlet's thread drives its
// own: poll the descriptors, call on_readable.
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
std::map<std::string, std::string> find(const settings& config, const std::string& property,
                                        const std::string& value, int minimum, double seconds) {
  std::map<std::string, std::string> found;
  const auto named = property.empty() ? stream_property::any : property_named(property).value();
  query(config, named, value, minimum, wait_duration(seconds),
        [&found](const std::string& advert, const std::string& address) {
          return found.emplace(uid_of(advert), address).second;
        });
  return found;
}

std::set<std::string> uids(const std::map<std::string, std::string>& found) {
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

bytes encoded_query(const query_message& message) {
  bytes out(max_query_bytes);
  out.resize(encode_query(message, out.data(), out.size()));
  return out;
}

bytes encoded_answer(std::uint64_t query_id, const std::string& advert) {
  bytes out(max_answer_bytes);
  out.resize(encode_answer({query_id, advert}, out.data(), out.size()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The datagram format

TEST(protocol, a_property_is_named_by_its_public_name_and_numbered_as_the_datagram_carries_it) {
  struct case_t {
    const char* name;
    stream_property property;
    std::uint8_t on_the_wire;
  };
  const case_t cases[] = {{"name", stream_property::name, 1},
                          {"type", stream_property::type, 2},
                          {"source_id", stream_property::source_id, 3},
                          {"hostname", stream_property::hostname, 4},
                          {"uid", stream_property::uid, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(property_named(c.name), c.property);
    const bytes wire = encoded_query({1, c.property, "v", false, {}});
    ASSERT_GT(wire.size(), header_bytes);
    EXPECT_EQ(wire[header_bytes], c.on_the_wire);
  }
  // "" asks for every stream through find_streams(wait_time), never by name.
  for (const char* other : {"", "any", "Name", "channel_count", "colour"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(property_named(other).has_value());
  }
}

TEST(protocol, round_trips_every_message_shape) {
  const std::string long_value(max_value_bytes, 'v');
  const query_message queries[] = {
      {1, stream_property::any, "", false, {}},
      {0xFFFFFFFFFFFFFFFFull, stream_property::name, "depth-camera", false, {}},
      {7, stream_property::type, "", false, {}},
      {8, stream_property::uid, long_value, false, {}},
      {9, stream_property::hostname, "lab-3", true, {0x0AD50001u, 40000}},
      {10, stream_property::any, "", false, {}, min_answered_query_bytes - 20},
      {11, stream_property::name, "cam", true, {0x0AD50001u, 40000}, 480},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(static_cast<int>(q.property));
    const bytes wire = encoded_query(q);
    ASSERT_FALSE(wire.empty());
    const auto parsed = parse_query(wire.data(), wire.size());
    ASSERT_TRUE(parsed) << parsed.description();
    EXPECT_EQ(parsed.query_id, q.query_id);
    EXPECT_EQ(parsed.property, q.property);
    EXPECT_EQ(parsed.value, q.value);
    EXPECT_EQ(parsed.relayed, q.relayed);
    EXPECT_EQ(parsed.origin.address, q.origin.address);
    EXPECT_EQ(parsed.origin.port, q.origin.port);
    EXPECT_EQ(parsed.padding, q.padding);
  }
  const std::string largest(max_advert_bytes, 'a');
  for (const std::string& advert : {std::string("<info/>"), largest}) {
    const bytes wire = encoded_answer(42, advert);
    ASSERT_EQ(wire.size(), header_bytes + answer_fixed_bytes + advert.size());
    const auto parsed = parse_answer(wire.data(), wire.size());
    ASSERT_TRUE(parsed) << parsed.description();
    EXPECT_EQ(parsed.query_id, 42u);
    EXPECT_EQ(parsed.advert, advert);
  }
}

TEST(protocol, byte_order_is_network_order) {
  const bytes wire = encoded_query({0x0102030405060708ull, stream_property::name, "ab", false, {}});
  const bytes expected = {'N', 'V', 'D', 'S', 1, 1, 0, 0, 1, 2,   3,
                          4,   5,   6,   7,   8, 1, 0, 0, 2, 'a', 'b'};
  EXPECT_EQ(wire, expected);
}

TEST(protocol, encoders_refuse_what_a_reader_would_drop) {
  std::uint8_t out[max_answer_bytes];
  const std::string too_long(max_value_bytes + 1, 'v');
  EXPECT_EQ(encode_query({1, stream_property::name, too_long, false, {}}, out, sizeof out), 0u);
  EXPECT_EQ(encode_query({1, stream_property::any, "x", false, {}}, out, sizeof out), 0u);
  EXPECT_EQ(encode_query({1, stream_property::name, std::string_view("a\0b", 3), false, {}}, out,
                         sizeof out),
            0u);
  EXPECT_EQ(
      encode_query({1, stream_property::name, "a", true, {loopback_address, 0}}, out, sizeof out),
      0u);
  EXPECT_EQ(encode_query({1, stream_property::name, "a", false, {}}, out, header_bytes), 0u);
  // Padding that would make the query longer than a reader takes.
  EXPECT_EQ(encode_query({1, stream_property::any, "", true, {loopback_address, 9},
                          max_query_bytes - header_bytes - query_fixed_bytes - origin_bytes + 1},
                         out, sizeof out),
            0u);
  EXPECT_EQ(encode_answer({1, ""}, out, sizeof out), 0u);
  EXPECT_EQ(encode_answer({1, std::string(max_advert_bytes + 1, 'a')}, out, sizeof out), 0u);
}

// Returns the good datagram with one change applied.
bytes mutated(bytes datagram, const std::function<void(bytes&)>& change) {
  change(datagram);
  return datagram;
}

TEST(protocol, refuses_each_fault_with_its_status) {
  const bytes query = encoded_query({5, stream_property::name, "cam", false, {}});
  const bytes relayed =
      encoded_query({5, stream_property::name, "cam", true, {loopback_address, 9}});
  const bytes answer = encoded_answer(5, "<info/>");
  const auto set = [](std::size_t at, std::uint8_t v) { return [=](bytes& d) { d.at(at) = v; }; };
  const auto cut = [](std::size_t size) { return [=](bytes& d) { d.resize(size); }; };
  const auto grow = [](std::size_t size) { return [=](bytes& d) { d.resize(size, 'x'); }; };
  struct case_t {
    const char* what;
    bool is_query;
    bytes datagram;
    parse_status status;
    std::size_t offset;
  };
  const case_t cases[] = {
      {"empty", true, {}, parse_status::truncated, 0},
      {"three bytes", true, mutated(query, cut(3)), parse_status::truncated, 3},
      {"header cut", true, mutated(query, cut(15)), parse_status::truncated, 15},
      {"wrong magic", true, mutated(query, set(0, 'X')), parse_status::bad_magic, 0},
      {"wrong version", true, mutated(query, set(4, 2)), parse_status::bad_version, 4},
      {"answer where a query belongs", true, answer, parse_status::bad_kind, 5},
      {"unknown kind", true, mutated(query, set(5, 9)), parse_status::bad_kind, 5},
      {"unknown flag", true, mutated(query, set(6, 0x80)), parse_status::malformed, 6},
      {"reserved byte", true, mutated(query, set(7, 1)), parse_status::malformed, 7},
      {"unknown property", true, mutated(query, set(16, 6)), parse_status::malformed, 16},
      {"query body reserved", true, mutated(query, set(17, 1)), parse_status::malformed, 17},
      {"value with any", true, mutated(query, set(16, 0)), parse_status::malformed, 18},
      {"value over the limit", true, mutated(query, set(18, 4)), parse_status::malformed, 18},
      {"value cut", true, mutated(query, cut(query.size() - 1)), parse_status::truncated,
       query.size() - 1},
      {"trailing byte", true, mutated(query, grow(query.size() + 1)), parse_status::malformed,
       query.size()},
      {"nul in value", true, mutated(query, set(21, 0)), parse_status::malformed, 21},
      {"relayed without origin", true, mutated(query, set(6, 1)), parse_status::truncated,
       query.size()},
      {"relayed to port 0", true, mutated(relayed, set(25, 0)), parse_status::malformed, 20},
      {"relayed to a group", true, mutated(relayed, set(20, 239)), parse_status::malformed, 20},
      {"query over the largest", true, mutated(query, grow(max_query_bytes + 1)),
       parse_status::oversized, max_query_bytes},
      {"query where an answer belongs", false, query, parse_status::bad_kind, 5},
      {"answer flag", false, mutated(answer, set(6, 1)), parse_status::malformed, 6},
      {"empty advert", false,
       mutated(answer,
               [](bytes& d) {
                 d[17] = 0;
                 d.resize(18);
               }),
       parse_status::malformed, 16},
      {"advert over the limit", false, mutated(answer, set(16, 0x40)), parse_status::malformed, 16},
      {"advert cut", false, mutated(answer, cut(answer.size() - 1)), parse_status::truncated,
       answer.size() - 1},
      {"advert trailing", false, mutated(answer, grow(answer.size() + 1)), parse_status::malformed,
       answer.size()},
      {"answer over the largest", false, mutated(answer, grow(max_answer_bytes + 1)),
       parse_status::oversized, max_answer_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint8_t* data = c.datagram.empty() ? nullptr : c.datagram.data();
    if (c.is_query) {
      const auto result = parse_query(data, c.datagram.size());
      EXPECT_EQ(result.status, c.status) << result.description();
      EXPECT_EQ(result.offset, c.offset);
    } else {
      const auto result = parse_answer(data, c.datagram.size());
      EXPECT_EQ(result.status, c.status) << result.description();
      EXPECT_EQ(result.offset, c.offset);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Responders and queries on this machine

const std::vector<fake_stream> three_streams = {
    {"body", "skeleton", "cam-1", "lab-a", "u-1"},
    {"body", "skeleton", "cam-2", "lab-b", "u-2"},
    {"depth", "image", "cam-1", "lab-a", "u-3"},
};

TEST(discovery, finds_outlets_by_each_property) {
  const settings config = test_settings();
  responder_pool pool(config, three_streams);
  struct case_t {
    const char* property;
    const char* value;
    std::set<std::string> expected;
  };
  const case_t cases[] = {
      {"", "", {"u-1", "u-2", "u-3"}}, {"name", "body", {"u-1", "u-2"}},
      {"type", "image", {"u-3"}},      {"source_id", "cam-1", {"u-1", "u-3"}},
      {"hostname", "lab-b", {"u-2"}},  {"uid", "u-3", {"u-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + c.value);
    const auto start = std::chrono::steady_clock::now();
    const auto found = find(config, c.property, c.value, static_cast<int>(c.expected.size()), 8);
    EXPECT_EQ(uids(found), c.expected);
    for (const auto& [uid, address] : found) EXPECT_EQ(address, "127.0.0.1");
    // Having what it asked for, the query returns at once instead of waiting out its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST(discovery, unmatched_predicate_finds_nothing_and_is_counted) {
  const settings config = test_settings();
  responder_pool pool(config, three_streams);
  EXPECT_TRUE(find(config, "name", "nobody", 1, 0.4).empty());
  EXPECT_TRUE(find(config, "type", "Body", 1, 0.4).empty());  // values compare exactly
  EXPECT_EQ(pool.total().queries_answered, 0u);
  EXPECT_GE(pool.total().queries_unmatched, 6u);  // each of the 3 outlets, each query at least once
}

TEST(discovery, finds_every_one_of_many_outlets_on_one_host) {
  const settings config = test_settings();
  std::vector<fake_stream> streams;
  std::set<std::string> expected;
  for (int i = 0; i < 80; ++i) {
    const std::string uid = "many-" + std::to_string(i);
    streams.push_back({"many", "skeleton", "cam", "host", uid});
    expected.insert(uid);
  }
  responder_pool pool(config, streams);
  EXPECT_EQ(uids(find(config, "", "", 80, 20)), expected);
  EXPECT_EQ(uids(find(config, "name", "many", 80, 20)), expected);
}

TEST(discovery, outlet_started_while_a_query_waits_is_found) {
  const settings config = test_settings();
  std::unique_ptr<responder_pool> late;
  std::thread starter([&] {
    // Past the query's first rounds, so only a later re-send can reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    late = std::make_unique<responder_pool>(config, std::vector<fake_stream>{three_streams[0]});
  });
  const auto found = find(config, "", "", 1, 5);
  starter.join();
  EXPECT_EQ(uids(found), (std::set<std::string>{"u-1"}));
}

TEST(discovery, garbage_is_dropped_counted_and_harmless) {
  const settings config = test_settings();
  responder_pool pool(config, three_streams);
  raw_peer peer(config);
  const bytes good = encoded_query({77, stream_property::any, "", false, {}});
  // The largest query there is, one byte too long: read into the fixed buffer it looks whole.
  bytes oversized = encoded_query(
      {76, stream_property::uid, std::string(max_value_bytes, 'u'), true, peer.endpoint()});
  ASSERT_EQ(oversized.size(), max_query_bytes);
  oversized.push_back('u');
  std::mt19937 random(1234);
  bytes noise(300);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const bytes garbage[] = {
      bytes(good.begin(), good.begin() + 10),  // truncated
      oversized,
      bytes(65000, 'N'),                            // beyond the buffer
      mutated(good, [](bytes& d) { d[0] = 'X'; }),  // wrong magic
      mutated(good, [](bytes& d) { d[4] = 9; }),    // wrong version
      encoded_answer(77, "<info/>"),                // wrong kind
      noise,
      // a relay whose origin is not on this machine, refused in machine scope
      encoded_query({78, stream_property::any, "", true, {0x0AD50001u, 4000}}),
  };
  for (const auto& datagram : garbage) peer.to_group(datagram);
  const std::uint64_t expected = std::size(garbage) * three_streams.size();
  EXPECT_TRUE(navo_test::wait_until([&] { return pool.total().datagrams_dropped >= expected; }));
  EXPECT_EQ(pool.total().datagrams_dropped, expected);
  EXPECT_EQ(pool.total().queries_answered, 0u);

  // Every responder still serves, including the one the unicast garbage reached.
  peer.to_port(noise);
  EXPECT_EQ(uids(find(config, "", "", 3, 20)), (std::set<std::string>{"u-1", "u-2", "u-3"}));
  EXPECT_EQ(pool.total().datagrams_dropped, expected + 1);
}

TEST(discovery, query_ignores_answers_to_other_queries) {
  settings config = test_settings();
  // A fake outlet that answers every query twice wrongly (a foreign id, a broken answer), then
  // once rightly.
  auto listener = platform::open_udp_socket();
  platform::set_reuse_address(listener.get());
  platform::bind_socket(listener.get(), {0, config.port}, "a test listener");
  ASSERT_TRUE(platform::join_group(listener.get(), *platform::parse_ipv4(config.multicast_group),
                                   {0, loopback_address, "lo"}));
  std::atomic<bool> stop{false};
  std::thread fake_outlet([&] {
    std::uint8_t buffer[max_query_bytes];
    while (!stop) {
      if (!platform::wait_readable(listener.get(), std::chrono::milliseconds(20))) continue;
      while (auto got = platform::receive_datagram(listener.get(), buffer, sizeof buffer)) {
        const auto parsed = parse_query(buffer, got->size);
        if (!parsed) continue;
        const std::uint64_t id = parsed.query_id;
        for (const bytes& reply : {encoded_answer(id + 1, "<info><uid>stray</uid></info>"),
                                   mutated(encoded_answer(id, "<info><uid>broken</uid></info>"),
                                           [](bytes& d) { d.pop_back(); }),
                                   encoded_answer(id, "<info><uid>right</uid></info>")}) {
          platform::send_datagram(listener.get(), reply.data(), reply.size(), got->source);
        }
      }
    }
  });
  std::vector<std::string> seen;
  query(config, stream_property::any, "", 0, std::chrono::milliseconds(600),
        [&seen](const std::string& advert, const std::string&) {
    seen.push_back(uid_of(advert));
    return true;
  });
  stop = true;
  fake_outlet.join();
  ASSERT_FALSE(seen.empty());
  for (const auto& uid : seen) EXPECT_EQ(uid, "right");
}

TEST(discovery, unicast_query_is_relayed_to_every_outlet_of_the_host) {
  const settings config = test_settings();
  responder_pool pool(config, three_streams);
  raw_peer peer(config);

  // A unicast datagram reaches one of the sockets sharing the port; it relays to the others.
  peer.to_port(encoded_query({501, stream_property::any, "", false, {}}));
  EXPECT_EQ(peer.answers(501, 3), (std::multiset<std::string>{"u-1", "u-2", "u-3"}));
  EXPECT_EQ(pool.total().queries_relayed, 1u);

  // A relayed query is answered at its origin, which need not be its sender, and is never
  // relayed again: sent to the port it reaches one outlet and stops there.
  raw_peer relayer(config);
  relayer.to_group(encoded_query({502, stream_property::name, "body", true, peer.endpoint()}));
  EXPECT_EQ(peer.answers(502, 2), (std::multiset<std::string>{"u-1", "u-2"}));
  relayer.to_port(encoded_query({503, stream_property::any, "", true, peer.endpoint()}));
  EXPECT_EQ(peer.answers(503, 2).size(), 1u);
  EXPECT_EQ(pool.total().queries_relayed, 1u);

  // query() asks loopback peers by unicast too; every outlet still answers.
  settings with_peer = config;
  with_peer.peers = {"127.0.0.1"};
  EXPECT_EQ(uids(find(with_peer, "", "", 3, 20)), (std::set<std::string>{"u-1", "u-2", "u-3"}));
}

TEST(answer_budget, bounds_the_bytes_for_all_askers_and_for_each_one_off_this_host) {
  answer_limits limits;
  limits.bytes_per_second = 100;
  limits.burst_bytes = 1000;
  limits.per_asker_bytes_per_second = 10;
  limits.per_asker_burst_bytes = 500;
  const auto start = answer_budget::clock::now();
  const auto at = [start](double seconds) {
    return start + std::chrono::duration_cast<answer_budget::clock::duration>(
                       std::chrono::duration<double>(seconds));
  };
  const std::uint32_t here = loopback_address;
  const std::uint32_t a = 0x0A000001u;  // 10.0.0.1
  const std::uint32_t b = 0x0A000002u;  // 10.0.0.2
  answer_budget budget(limits, start);
  struct step {
    double at;
    std::uint32_t to;
    std::size_t bytes;
    bool answered;
    const char* why;
  };
  const step steps[] = {
      {0, a, 400, true, "a's share starts full"},
      {0, a, 200, false, "a's share holds 100 more, not 200"},
      {0, a, 100, true, "a refused takes nothing: 100 are still there"},
      {0, b, 400, true, "b has a share of its own"},
      {0, here, 100, true, "this host draws on the shared bucket alone"},
      {0, here, 1, false, "the shared bucket is spent"},
      {1, here, 100, true, "it refills at its rate"},
      {1, here, 1, false, "and no faster"},
      {100, here, 1000, true, "a long pause refills it to its burst"},
      {100, here, 1, false, "and never beyond"},
      {200, a, 501, false, "no answer larger than a share's burst goes to one asker"},
      {200, a, 500, true, "a's share refilled to its burst"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(budget.take(s.to, s.bytes, at(s.at)), s.answered);
  }
}

TEST(discovery, answers_stop_when_the_budget_is_spent) {
  const settings config = test_settings();
  const fake_stream stream{"body", "Mocap", "cam-1", "host-a", "u-1"};
  const std::size_t answer_bytes = encoded_answer(1, stream.advert()).size();
  // Room for five answers, then next to nothing: a flood of queries gets five.
  answer_limits limits;
  limits.burst_bytes = 5.5 * static_cast<double>(answer_bytes);
  limits.bytes_per_second = 1e-3;
  responder_pool pool(config, {stream}, limits);
  raw_peer peer(config);
  constexpr std::uint64_t queries = 40;
  for (std::uint64_t i = 1; i <= queries; ++i) {
    peer.to_group(encoded_query({1000 + i, stream_property::any, "", false, {}}));
    // One at a time, so none is lost to a full socket buffer.
    ASSERT_TRUE(navo_test::wait_until([&] {
      const auto c = pool.total();
      return c.queries_answered + c.answers_withheld == i;
    }));
  }
  EXPECT_EQ(pool.total().queries_answered, 5u);
  EXPECT_EQ(pool.total().answers_withheld, queries - 5);
  // What reached the asker: the first five queries' answers, nothing for the rest.
  std::set<std::uint64_t> answered_ids;
  bytes buffer(max_answer_bytes);
  while (platform::wait_readable(peer.fd(), std::chrono::milliseconds(200))) {
    while (auto got = platform::receive_datagram(peer.fd(), buffer.data(), buffer.size())) {
      if (const auto parsed = parse_answer(buffer.data(), got->size)) {
        answered_ids.insert(parsed.query_id);
      }
    }
  }
  EXPECT_EQ(answered_ids, (std::set<std::uint64_t>{1001, 1002, 1003, 1004, 1005}));
}

TEST(discovery, arguments_are_checked) {
  const settings config = test_settings();
  const auto no_match = [](stream_property, std::string_view) { return false; };
  EXPECT_THROW(responder(config, "", no_match), std::invalid_argument);
  EXPECT_THROW(responder(config, std::string(max_advert_bytes + 1, 'a'), no_match),
               std::invalid_argument);
  EXPECT_THROW(responder(config, std::string("a\0b", 3), no_match), std::invalid_argument);
  EXPECT_NO_THROW(responder(config, std::string(max_advert_bytes, 'a'), no_match));
  const auto ignore = [](const std::string&, const std::string&) { return true; };
  EXPECT_THROW(query(config, stream_property::name, std::string(max_value_bytes + 1, 'n'), 1,
                     std::chrono::milliseconds(100), ignore),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Settings

using environment = std::map<std::string, std::string>;

settings::env_lookup lookup(const environment& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto found = env.find(name);
    return found != env.end() ? std::optional<std::string>(found->second) : std::nullopt;
  };
}

// A directory of this test's own, removed with everything in it.
class temp_dir {
 public:
  temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "navo-discovery-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~temp_dir() { std::filesystem::remove_all(path_); }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Writes text to the relative path, creating directories; returns the full path.
  std::string write(const std::string& relative, const std::string& text) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file.string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string load_error(const environment& env) {
  try {
    settings::load(lookup(env));
  } catch (const navo::config_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(settings, defaults_stay_on_this_machine) {
  const settings config = settings::load(lookup({}));
  EXPECT_EQ(config.scope, settings::scope_t::machine);
  EXPECT_EQ(config.bind_address(), "127.0.0.1");
  EXPECT_EQ(config.port, 16571);
  EXPECT_EQ(config.multicast_group, "239.255.172.215");
  EXPECT_EQ(config.multicast_ttl, 1);
  EXPECT_TRUE(config.peers.empty());
  EXPECT_EQ(config.history_seconds, 10.0);
  EXPECT_EQ(config.history_bytes, 16u << 20);
}

TEST(settings, reads_every_variable) {
  const settings config = settings::load(lookup({{"NAVO_SCOPE", "network"},
                                                 {"NAVO_DISCOVERY_PORT", "65535"},
                                                 {"NAVO_MULTICAST_GROUP", "224.0.0.251"},
                                                 {"NAVO_MULTICAST_TTL", "0"},
                                                 {"NAVO_PEERS", " lab-3.local , 10.1.2.3,x "},
                                                 {"NAVO_HISTORY_SECONDS", "2.5"},
                                                 {"NAVO_HISTORY_BYTES", "0"}}));
  EXPECT_EQ(config.scope, settings::scope_t::network);
  EXPECT_EQ(config.bind_address(), "0.0.0.0");
  EXPECT_EQ(config.port, 65535);
  EXPECT_EQ(config.multicast_group, "224.0.0.251");
  EXPECT_EQ(config.multicast_ttl, 0);
  EXPECT_EQ(config.peers, (std::vector<std::string>{"lab-3.local", "10.1.2.3", "x"}));
  EXPECT_EQ(config.history_seconds, 2.5);
  EXPECT_EQ(config.history_bytes, 0u);
  // An empty variable is as good as unset.
  EXPECT_EQ(settings::load(lookup({{"NAVO_SCOPE", ""}})).scope, settings::scope_t::machine);
  // Machine scope accepts peers that are this machine.
  EXPECT_EQ(settings::load(lookup({{"NAVO_PEERS", "127.0.0.1,localhost,127.9.9.9"}})).peers.size(),
            3u);
}

TEST(settings, bad_values_are_named_in_the_error) {
  struct case_t {
    environment env;
    const char* message;
  };
  const case_t cases[] = {
      {{{"NAVO_SCOPE", "global"}}, "NAVO_SCOPE='global' is invalid: expected machine or network"},
      {{{"NAVO_SCOPE", "Network"}}, "NAVO_SCOPE='Network' is invalid: expected machine or network"},
      {{{"NAVO_DISCOVERY_PORT", "0"}},
       "NAVO_DISCOVERY_PORT='0' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "65536"}},
       "NAVO_DISCOVERY_PORT='65536' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "-1"}},
       "NAVO_DISCOVERY_PORT='-1' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "99999999999999999999"}},
       "NAVO_DISCOVERY_PORT='99999999999999999999' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "80 "}},
       "NAVO_DISCOVERY_PORT='80 ' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_MULTICAST_GROUP", "10.0.0.1"}},
       "NAVO_MULTICAST_GROUP='10.0.0.1' is invalid: expected an IPv4 multicast address from "
       "224.0.0.0 to 239.255.255.255"},
      {{{"NAVO_MULTICAST_GROUP", "239.1"}},
       "NAVO_MULTICAST_GROUP='239.1' is invalid: expected an IPv4 multicast address from "
       "224.0.0.0 to 239.255.255.255"},
      {{{"NAVO_MULTICAST_TTL", "256"}},
       "NAVO_MULTICAST_TTL='256' is invalid: expected a time to live from 0 to 255"},
      {{{"NAVO_MULTICAST_TTL", "one"}},
       "NAVO_MULTICAST_TTL='one' is invalid: expected a time to live from 0 to 255"},
      {{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "a,,b"}},
       "NAVO_PEERS='a,,b' is invalid: expected a comma-separated list of host names or IPv4 "
       "addresses, and '' is neither"},
      {{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "lab_3"}},
       "NAVO_PEERS='lab_3' is invalid: expected a comma-separated list of host names or IPv4 "
       "addresses, and 'lab_3' is neither"},
      {{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "10.0.0.300"}},
       "NAVO_PEERS='10.0.0.300' is invalid: expected a comma-separated list of host names or "
       "IPv4 addresses, and '10.0.0.300' is neither"},
      {{{"NAVO_PEERS", "127.0.0.1,10.0.0.5"}},
       "NAVO_PEERS='10.0.0.5' is invalid: expected peers on this machine (127.0.0.0/8 or "
       "localhost) unless NAVO_SCOPE=network"},
      {{{"NAVO_HISTORY_SECONDS", "-1"}},
       "NAVO_HISTORY_SECONDS='-1' is invalid: expected seconds from 0 to 3600"},
      {{{"NAVO_HISTORY_SECONDS", "1e3"}},
       "NAVO_HISTORY_SECONDS='1e3' is invalid: expected seconds from 0 to 3600"},
      {{{"NAVO_HISTORY_SECONDS", "3600.5"}},
       "NAVO_HISTORY_SECONDS='3600.5' is invalid: expected seconds from 0 to 3600"},
      {{{"NAVO_HISTORY_BYTES", "1.5"}},
       "NAVO_HISTORY_BYTES='1.5' is invalid: expected bytes from 0 to 1073741824"},
      {{{"NAVO_HISTORY_BYTES", "1073741825"}},
       "NAVO_HISTORY_BYTES='1073741825' is invalid: expected bytes from 0 to 1073741824"},
      {{{"NAVO_HISTORY_BYTES", "99999999999999999999"}},
       "NAVO_HISTORY_BYTES='99999999999999999999' is invalid: expected bytes from 0 to "
       "1073741824"},
      {{{"NAVO_CONFIG", "/nonexistent/navo.conf"}},
       "NAVO_CONFIG='/nonexistent/navo.conf' is invalid: expected a readable settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(load_error(c.env), c.message);
  }
}

TEST(settings, file_is_read_and_the_environment_wins) {
  temp_dir dir;
  const std::string path = dir.write("custom.conf",
                                     "# discovery for the lab\n"
                                     "\n"
                                     "  scope = network   # reach the other hosts\n"
                                     "discovery_port=17000\n"
                                     "multicast_group = 239.1.2.3\n"
                                     "multicast_ttl = 4\n"
                                     "peers = lab-2, 10.0.0.2\n"
                                     "history_seconds = 30\n");
  const settings from_file = settings::load(lookup({{"NAVO_CONFIG", path}}));
  EXPECT_EQ(from_file.scope, settings::scope_t::network);
  EXPECT_EQ(from_file.port, 17000);
  EXPECT_EQ(from_file.multicast_group, "239.1.2.3");
  EXPECT_EQ(from_file.multicast_ttl, 4);
  EXPECT_EQ(from_file.peers, (std::vector<std::string>{"lab-2", "10.0.0.2"}));
  EXPECT_EQ(from_file.history_seconds, 30.0);

  const settings overridden =
      settings::load(lookup({{"NAVO_CONFIG", path}, {"NAVO_MULTICAST_TTL", "2"}}));
  EXPECT_EQ(overridden.multicast_ttl, 2);
  EXPECT_EQ(overridden.port, 17000);
  // The file's peers need network scope; the environment taking it back is an error naming
  // where the peers came from.
  EXPECT_EQ(load_error({{"NAVO_CONFIG", path}, {"NAVO_SCOPE", "machine"}}),
            path +
                ":7: peers='lab-2' is invalid: expected peers on this machine (127.0.0.0/8 or "
                "localhost) unless NAVO_SCOPE=network");
}

TEST(settings, file_is_found_in_the_default_places) {
  temp_dir dir;
  dir.write("home/.config/navo/navo.conf", "discovery_port = 17001\n");
  dir.write("xdg/navo/navo.conf", "discovery_port = 17002\n");
  const std::string home = dir.path() + "/home";
  const std::string xdg = dir.path() + "/xdg";
  EXPECT_EQ(settings::load(lookup({{"HOME", home}})).port, 17001);
  EXPECT_EQ(settings::load(lookup({{"HOME", home}, {"XDG_CONFIG_HOME", xdg}})).port, 17002);
  // NAVO_CONFIG names the one file to read.
  const std::string own = dir.write("own.conf", "discovery_port = 17003\n");
  EXPECT_EQ(settings::load(lookup({{"HOME", home}, {"NAVO_CONFIG", own}})).port, 17003);
  // No file where the search looks is no error.
  EXPECT_EQ(settings::load(lookup({{"HOME", dir.path()}})).port, 16571);
}

TEST(settings, file_errors_name_the_file_and_line) {
  temp_dir dir;
  struct case_t {
    const char* text;
    const char* message;  // after "<path>:"
  };
  const case_t cases[] = {
      {"scope = machine\nscope = global\n",
       "2: scope='global' is invalid: expected machine or network"},
      {"# ok\ncolour = red\n", "2: unknown setting 'colour'"},
      {"discovery_port 17000\n", "1: expected key = value, got 'discovery_port 17000'"},
      {"multicast_ttl =\n",
       "1: multicast_ttl='' is invalid: expected a time to live from 0 to 255"},
      {"NAVO_SCOPE = network\n", "1: unknown setting 'NAVO_SCOPE'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.write("bad.conf", c.text);
    EXPECT_EQ(load_error({{"NAVO_CONFIG", path}}), path + ":" + c.message);
  }
}

TEST(settings, only_a_small_regular_file_is_read) {
  // Each of these once read nothing and passed (a directory), read until memory ran out
  // (/dev/zero) or waited forever for a writer (a FIFO).
  temp_dir dir;
  const std::string folder = dir.path() + "/folder.conf";
  std::filesystem::create_directory(folder);
  const std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.write("large.conf", std::string(70000, '#'));
  struct case_t {
    std::string path;
    std::string expected;
  };
  const case_t cases[] = {
      {folder, "a regular settings file, not a directory"},
      {fifo, "a regular settings file, not a FIFO"},
      {"/dev/zero", "a regular settings file, not a character device"},
      {large, "a settings file of at most 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(load_error({{"NAVO_CONFIG", c.path}}),
              "NAVO_CONFIG='" + c.path + "' is invalid: expected " + c.expected);
  }
  // A file at the default place is checked the same way, naming where it was looked for.
  std::filesystem::create_directories(dir.path() + "/xdg/navo/navo.conf");
  EXPECT_EQ(load_error({{"XDG_CONFIG_HOME", dir.path() + "/xdg"}}),
            "$XDG_CONFIG_HOME/navo/navo.conf='" + dir.path() +
                "/xdg/navo/navo.conf' is invalid: expected a regular settings file, not a "
                "directory");
  // Up to the bound is fine.
  const std::string fits = dir.write("fits.conf", "discovery_port = 17004\n" + std::string(60000, '#'));
  EXPECT_EQ(settings::load(lookup({{"NAVO_CONFIG", fits}})).port, 17004);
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
    return std::make_unique<child_process>(command);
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
    EXPECT_EQ(child->exit_status(), 0);
    return {lines.begin(), lines.end()};
  }

  navo_test::host_pair hosts_{"disc", 213};
  std::string a_, b_, port_;
  std::string veth_a_;  // host a's end of the link
};

TEST_F(two_hosts, network_scope_finds_the_other_hosts_outlets_but_not_machine_scope_ones) {
  const environment network{{"NAVO_SCOPE", "network"}};
  const auto open = serve(b_, network, 3, "open");
  const auto closed = serve(b_, {{"NAVO_SCOPE", "machine"}}, 2, "closed");
  // minimum 0: collect everything that answers within the time, so a leak would show; the
  // unicast to the peer may land on a machine-scope outlet, which must not answer or relay it.
  const environment finder{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "10.213.0.2"}};
  EXPECT_EQ(find_from(a_, finder, 0, "1.5"),
            (std::set<std::string>{"10.213.0.2 open-0", "10.213.0.2 open-1", "10.213.0.2 open-2"}));
  // A finder in machine scope on host a sees none of them.
  EXPECT_TRUE(find_from(a_, {}, 0, "0.5").empty());
}

TEST_F(two_hosts, peers_are_asked_by_unicast_and_the_query_reaches_every_outlet_there) {
  // Different groups, so only the unicast to the peer, relayed on host b, can find them.
  const auto outlets =
      serve(b_, {{"NAVO_SCOPE", "network"}, {"NAVO_MULTICAST_GROUP", "239.255.172.216"}}, 4, "p");
  const environment finder{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "10.213.0.2"}};
  EXPECT_EQ(find_from(a_, finder, 4, "10"),
            (std::set<std::string>{"10.213.0.2 p-0", "10.213.0.2 p-1", "10.213.0.2 p-2",
                                   "10.213.0.2 p-3"}));
  EXPECT_TRUE(find_from(a_, {{"NAVO_SCOPE", "network"}}, 0, "0.5").empty());
}

TEST_F(two_hosts, an_asker_on_another_host_is_answered_only_for_a_padded_query) {
  // A short query could carry a forged source; a query as long as its answer could not make
  // the outlet a multiplier.
  const auto outlets = serve(b_, {{"NAVO_SCOPE", "network"}}, 2, "amp");
  struct case_t {
    std::size_t bytes;
    const char* expected;
  };
  const case_t cases[] = {
      {20, "0 answers to 3 queries"},
      {min_answered_query_bytes - 1, "0 answers to 3 queries"},
      {min_answered_query_bytes, "6 answers to 3 queries"},  // from each of the two outlets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto asker = probe(a_, {{"NAVO_SCOPE", "network"}},
                       {"ask", "10.213.0.2", std::to_string(c.bytes), "3"});
    const auto lines = asker->lines(std::chrono::seconds(30));
    EXPECT_EQ(asker->exit_status(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{c.expected}));
  }
}

TEST_F(two_hosts, samples_stream_between_hosts_in_network_scope_only) {
  const environment network{{"NAVO_SCOPE", "network"}};
  const auto outlet = probe(b_, network, {"publish", "probe-stream", "500"});
  ASSERT_EQ(outlet->read_line(std::chrono::seconds(10)), "ready");
  auto consumer = probe(a_, network, {"receive", "probe-stream", "500"});
  const auto lines = consumer->lines(std::chrono::seconds(30));
  EXPECT_EQ(consumer->exit_status(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("received 500 lost 0 from 10.213.0.2 correction ", 0), 0u) << lines[0];
  // Both namespaces share the machine's clock, so the correction is close to zero.
  const double correction = std::stod(lines[0].substr(lines[0].rfind(' ') + 1));
  EXPECT_LT(std::fabs(correction), 0.01);

  // An outlet in machine scope on host b is out of reach from host a.
  const auto hidden = probe(b_, {}, {"publish", "hidden-stream", "0"});
  ASSERT_EQ(hidden->read_line(std::chrono::seconds(10)), "ready");
  auto seeker = probe(a_, network, {"find", "0", "1.0", "name", "hidden-stream"});
  EXPECT_TRUE(seeker->lines(std::chrono::seconds(30)).empty());
}

// Private streams between the hosts, with a capture of the link on host a's end.
class private_between_hosts : public two_hosts {
 protected:
  void SetUp() override {
    two_hosts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (run_quietly("command -v tshark") != 0 || run_quietly("command -v bash") != 0) {
      GTEST_SKIP() << "tshark is not installed";
    }
    navo::write_key_files(dir_.path() + "/outlet", dir_.path() + "/outlet.pub");
    const std::string listed =
        navo::write_key_files(dir_.path() + "/listed", dir_.path() + "/listed.pub");
    navo::write_key_files(dir_.path() + "/stranger", dir_.path() + "/stranger.pub");
    dir_.write("allow", listed + "\n");
  }

  // Sends one UDP datagram holding text from host b to host a, across the captured link.
  void mark(const std::string& text) const {
    run_quietly("ip netns exec " + b_ + " bash -c 'printf %s " + text +
                " > /dev/udp/10.213.0.1/9'");
  }

  // Reads the capture's lines (source port, destination port, payload in hex) until one
  // carries marker, which is sent again until then; adds every payload to its flow's bytes.
  bool read_until_marked(child_process& capture, const std::string& marker,
                         std::map<std::string, std::string>& flows) const {
    std::string marker_hex;
    for (const unsigned char c : marker) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      marker_hex += two;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      mark(marker);
      while (auto line = capture.read_line(std::chrono::milliseconds(200))) {
        if (line->find(marker_hex) != std::string::npos) return true;
        std::istringstream fields(*line);
        std::string source, destination, tcp_payload, udp_payload;
        std::getline(fields, source, '\t');
        std::getline(fields, destination, '\t');
        std::getline(fields, tcp_payload, '\t');
        std::getline(fields, udp_payload, '\t');
        std::string& flow = flows[source + ">" + destination];
        const std::string& hex = tcp_payload.empty() ? udp_payload : tcp_payload;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
          flow += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
      }
    }
    return false;
  }

  // Publishes 500 samples from host b with producer's settings, lets each consumer on host a
  // (with its settings) try to receive them while the link is captured on host a's end, and
  // returns each consumer's output line and how many of the 500 samples' values the
  // captured payloads hold in the clear.
  std::pair<std::vector<std::string>, int> stream(const environment& producer,
                                                  const std::vector<environment>& consumers,
                                                  const std::string& name) {
    // Fields, one line a packet as it is seen: a marker datagram tells when the capture runs
    // and when it has seen everything before it.
    child_process capture({"ip", "netns", "exec", a_, "tshark", "-l", "-Q", "-i", veth_a_,
                           "-T", "fields", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e",
                           "tcp.payload", "-e", "udp.payload"});
    std::map<std::string, std::string> flows;
    if (!read_until_marked(capture, "navo-capture-start", flows)) {
      ADD_FAILURE() << "the capture did not start";
      return {};
    }
    flows.clear();
    std::vector<std::string> results;
    {
      const auto outlet = probe(b_, producer, {"publish", name, "500"});
      EXPECT_EQ(outlet->read_line(std::chrono::seconds(10)), "ready");
      for (const environment& env : consumers) {
        auto consumer = probe(a_, env, {"receive", name, "500"});
        const auto lines = consumer->lines(std::chrono::seconds(30));
        consumer->exit_status();
        results.push_back(lines.empty() ? "(nothing)" : lines.front());
      }
    }
    EXPECT_TRUE(read_until_marked(capture, "navo-capture-end", flows));
    std::string all;
    for (const auto& [flow, payload] : flows) all += payload;
    // The stream's name travels in the clear in discovery, so a capture without it missed
    // the traffic.
    EXPECT_NE(all.find(name), std::string::npos) << "the capture missed the stream";
    int in_clear = 0;
    for (int k = 0; k < 500; ++k) {
      // The four float values of sample k as they are laid out on the wire.
      const float values[] = {float(k), float(k) + 0.5f, -float(k), 1e6f + float(k)};
      const std::string wire(reinterpret_cast<const char*>(values), sizeof values);
      bool seen = false;
      for (const auto& [flow, payload] : flows) seen = seen || payload.find(wire) != std::string::npos;
      in_clear += seen ? 1 : 0;
    }
    return {results, in_clear};
  }

  std::string key(const std::string& name) const { return dir_.path() + "/" + name; }

  temp_dir dir_;
};

TEST_F(private_between_hosts, only_a_listed_consumer_receives_and_no_sample_travels_in_clear) {
  const environment producer{{"NAVO_SCOPE", "network"},
                             {"NAVO_PRIVATE", "1"},
                             {"NAVO_KEY_FILE", key("outlet")},
                             {"NAVO_ALLOW_LIST", key("allow")}};
  const auto [results, in_clear] = stream(
      producer,
      {{{"NAVO_SCOPE", "network"}, {"NAVO_KEY_FILE", key("stranger")}},
       {{"NAVO_SCOPE", "network"}},
       {{"NAVO_SCOPE", "network"}, {"NAVO_KEY_FILE", key("listed")}}},
      "private-stream");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0],
            "refused: navo: stream_inlet::open_stream: the outlet refused this consumer: its "
            "public key is not on the stream's allow-list");
  EXPECT_EQ(results[1],
            "refused: navo: stream_inlet::open_stream: the stream is private and this "
            "consumer has no key pair (set NAVO_KEY_FILE)");
  EXPECT_EQ(results[2].rfind("received 500 lost 0 from 10.213.0.2 ", 0), 0u) << results[2];
  EXPECT_EQ(in_clear, 0);
}

TEST_F(private_between_hosts, an_open_stream_shows_its_samples_to_the_same_capture) {
  // The control: the capture and the search do see sample values when they travel in clear.
  const auto [results, in_clear] =
      stream({{"NAVO_SCOPE", "network"}}, {{{"NAVO_SCOPE", "network"}}}, "open-stream");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rfind("received 500 lost 0 from 10.213.0.2 ", 0), 0u) << results[0];
  EXPECT_EQ(in_clear, 500);
}

}  // namespace
