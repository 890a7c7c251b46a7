// The network scope between two network namespaces this test creates and removes: outlets
// found across hosts, unicast peers, padded queries, and samples streamed between them.

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_fixtures.hpp"

namespace {

using namespace discovery_fixtures;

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
    auto asker =
        probe(a_, {{"NAVO_SCOPE", "network"}}, {"ask", "10.213.0.2", std::to_string(c.bytes), "3"});
    const auto lines = asker->lines(std::chrono::seconds(30));
    EXPECT_EQ(asker->wait(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{c.expected}));
  }
}

TEST_F(two_hosts, samples_stream_between_hosts_in_network_scope_only) {
  const environment network{{"NAVO_SCOPE", "network"}};
  const auto outlet = probe(b_, network, {"publish", "probe-stream", "500"});
  ASSERT_EQ(outlet->read_line(std::chrono::seconds(10)), "ready");
  auto consumer = probe(a_, network, {"receive", "probe-stream", "500"});
  const auto lines = consumer->lines(std::chrono::seconds(30));
  EXPECT_EQ(consumer->wait(), 0);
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

}  // namespace
