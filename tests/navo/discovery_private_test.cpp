// Private streams between two network namespaces, with a capture of the link: only a listed
// consumer receives, and no sample travels in the clear.

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_fixtures.hpp"
#include "navo/security.hpp"

namespace {

using namespace discovery_fixtures;
using navo_test::temp_dir;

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
    child_process capture({"ip", "netns", "exec", a_, "tshark", "-l", "-Q", "-i", veth_a_, "-T",
                           "fields", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.payload",
                           "-e", "udp.payload"});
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
        consumer->wait();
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
      for (const auto& [flow, payload] : flows)
        seen = seen || payload.find(wire) != std::string::npos;
      in_clear += seen ? 1 : 0;
    }
    return {results, in_clear};
  }

  std::string key(const std::string& name) const { return dir_.path() + "/" + name; }

  temp_dir dir_{"navo-discovery"};
};

TEST_F(private_between_hosts, only_a_listed_consumer_receives_and_no_sample_travels_in_clear) {
  const environment producer{{"NAVO_SCOPE", "network"},
                             {"NAVO_PRIVATE", "1"},
                             {"NAVO_KEY_FILE", key("outlet")},
                             {"NAVO_ALLOW_LIST", key("allow")}};
  const auto [results, in_clear] =
      stream(producer,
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
