// Discovery on this machine: responders and queries on loopback, with peers that send garbage,
// answers to other queries and unicast queries, and a budget that runs out.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_fixtures.hpp"

namespace {

using namespace discovery_fixtures;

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
  // An empty property asks for every outlet. The shared values "body" and "cam-1" each pick two
  // streams, and not the same two, so a responder that looked at the wrong field would return the
  // wrong set.
  const case_t cases[] = {
      {"", "", {"u-1", "u-2", "u-3"}}, {"name", "body", {"u-1", "u-2"}},
      {"type", "image", {"u-3"}},      {"source_id", "cam-1", {"u-1", "u-3"}},
      {"hostname", "lab-b", {"u-2"}},  {"uid", "u-3", {"u-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + c.value);
    const auto start = std::chrono::steady_clock::now();
    // The expected count is passed as the minimum, which lets the query stop early. The 8 seconds
    // are a ceiling, far enough above the 4 checked below to tell an early return from a timeout.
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
  // A minimum of 1 is never reached here, so each call runs for its full 0.4 seconds, and every
  // query sent in that time should add to the unmatched count of all three responders.
  EXPECT_TRUE(find(config, "name", "nobody", 1, 0.4).empty());
  EXPECT_TRUE(find(config, "type", "Body", 1, 0.4).empty());  // values compare exactly
  EXPECT_EQ(pool.total().queries_answered, 0u);
  EXPECT_GE(pool.total().queries_unmatched, 6u);  // each of the 3 outlets, each query at least once
}

TEST(discovery, finds_every_one_of_many_outlets_on_one_host) {
  const settings config = test_settings();
  std::vector<fake_stream> streams;
  std::set<std::string> expected;
  // Eighty responders share one port and answer the same query at nearly the same time, all to one
  // asking socket. The minimum of 80 counts distinct uids, since find() reports a repeated one as
  // not new, so the 20 seconds are spent in full only if an outlet stays unfound.
  for (int i = 0; i < 80; ++i) {
    const std::string uid = "many-" + std::to_string(i);
    streams.push_back({"many", "skeleton", "cam", "host", uid});
    expected.insert(uid);
  }
  responder_pool pool(config, streams);
  EXPECT_EQ(uids(find(config, "", "", 80, 20)), expected);
  EXPECT_EQ(uids(find(config, "name", "many", 80, 20)), expected);
}

// Counts the queries sent to the discovery group on this machine, heard as a responder
// hears them.
class query_counter {
 public:
  explicit query_counter(const settings& config) : socket_(platform::open_udp_socket()) {
    const std::uint32_t group = *platform::parse_ipv4(config.multicast_group);
    platform::set_reuse_address(socket_.get());
    platform::set_multicast_all(socket_.get(), false);
    platform::bind_socket(socket_.get(), {group, config.port}, "a query counter");
    EXPECT_TRUE(platform::join_group(socket_.get(), group, {0, loopback_address, "lo"}));
  }

  // Returns true once count queries arrived, false when the timeout passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    bytes buffer(max_query_bytes);
    return navo_test::wait_until(
        [&] {
          while (auto got =
                     platform::receive_datagram(socket_.get(), buffer.data(), buffer.size())) {
            if (parse_query(buffer.data(), got->size)) ++seen_;
          }
          return seen_ >= count;
        },
        timeout);
  }

 private:
  platform::unique_fd socket_;
  std::size_t seen_ = 0;
};

TEST(discovery, outlet_started_while_a_query_waits_is_found) {
  const settings config = test_settings();
  query_counter queries(config);
  std::unique_ptr<responder_pool> late;
  std::thread starter([&] {
    // Past the query's first rounds (at once, then 50 and 300 ms in), so only a later re-send
    // can reach it.
    if (queries.wait_for(3, std::chrono::seconds(5))) {
      late = std::make_unique<responder_pool>(config, std::vector<fake_stream>{three_streams[0]});
    }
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

}  // namespace
