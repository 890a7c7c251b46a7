// What hostile peers, paused consumers, killed producers and cut links do to a stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "child_process.hpp"
#include "endpoints.hpp"
#include "hosts.hpp"
#include "navo/navo.hpp"
#include "platform/tcp_peer.hpp"
#include "stream_info_impl.hpp"
#include "support.hpp"
#include "transport.hpp"
#include "wire/bytes.hpp"
#include "wire/sample_codec.hpp"
#include "wire/service_protocol.hpp"

namespace {

using namespace std::chrono_literals;
using navo_test::child_process;
using navo_test::unique_name;
using navo_test::wait_until;

using navo_test::find_one;

std::string endpoint(const navo::stream_outlet& outlet, bool data, bool local = false) {
  const auto& self = navo::detail_access::impl(outlet.info());
  if (local) {
    return navo::detail::ipc_endpoint(self.ipc_dir, data ? navo::detail::outlet_socket::data
                                                         : navo::detail::outlet_socket::service);
  }
  return "tcp://127.0.0.1:" + std::to_string(data ? self.data_port : self.service_port);
}

// A raw ZeroMQ socket on an outlet's data port, with a monitor that tells when the outlet
// closed the connection.
struct rogue_peer {
  rogue_peer(const navo::stream_outlet& outlet, zmq::socket_type type, bool local = false)
      : socket(context, type), monitor(context, zmq::socket_type::pair) {
    const std::string name =
        "inproc://rogue-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    zmq_socket_monitor(socket.handle(), name.c_str(), ZMQ_EVENT_DISCONNECTED);
    monitor.connect(name);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint(outlet, true, local));
  }
  ~rogue_peer() { zmq_socket_monitor(socket.handle(), nullptr, 0); }
  bool was_cut() {
    zmq::message_t event;
    if (monitor.recv(event, zmq::recv_flags::dontwait)) cut = true;
    return cut;
  }
  zmq::context_t context;
  zmq::socket_t socket;
  zmq::socket_t monitor;
  bool cut = false;
};

std::string subscription(const std::string& topic) {
  return std::string(1, '\1') + topic;
}

TEST(data_socket, peers_sending_more_than_a_subscription_are_cut_and_consumers_lose_nothing) {
  const std::string name = unique_name("flood");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 1000.0));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);

  struct case_t {
    const char* what;
    std::size_t topic_bytes;
    int count;
  };
  const case_t cases[] = {
      {"subscriptions of 1 KiB", 1024, 20000},
      {"many short distinct subscriptions", 24, 20000},
  };
  int pushed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rogue_peer rogue(outlet, zmq::socket_type::xsub);
    std::string topic(c.topic_bytes, 'x');
    for (int i = 0; i < c.count && !rogue.was_cut(); ++i) {
      topic.replace(0, 8, std::to_string(10000000 + i));
      (void)rogue.socket.send(zmq::buffer(subscription(topic)), zmq::send_flags::dontwait);
      if (i % 100 == 0) outlet.push_sample(std::vector<float>{float(pushed++)});
    }
    EXPECT_TRUE(wait_until([&] { return rogue.was_cut(); }));
  }
  outlet.push_sample(std::vector<float>{float(pushed++)});
  std::vector<float> got;
  for (int k = 0; k < pushed; ++k) {
    ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);
    ASSERT_EQ(got[0], float(k));
  }
  EXPECT_EQ(inlet.lost_samples(), 0u);
}

TEST(data_socket, only_the_subscription_to_everything_is_accepted) {
  const std::string name = unique_name("topic");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  // A prefix of every sample message: a socket that took whatever is subscribed would
  // deliver samples on it.
  rogue_peer picky(outlet, zmq::socket_type::sub);
  picky.socket.set(zmq::sockopt::subscribe, std::string(1, '\1'));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  ASSERT_TRUE(outlet.wait_for_consumers(10.0));
  for (int k = 0; k < 20; ++k) outlet.push_sample(std::vector<float>{float(k)});
  std::vector<float> got;
  for (int k = 0; k < 20; ++k) ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);
  zmq::message_t message;
  picky.socket.set(zmq::sockopt::rcvtimeo, 500);
  EXPECT_FALSE(picky.socket.recv(message));
  EXPECT_FALSE(picky.was_cut());  // a small refused subscription is not abuse
}

TEST(wait_for_consumers, a_bare_connection_and_a_forged_notice_are_no_consumer) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local sockets" : "tcp");
    const std::string name = unique_name("forged");
    navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 30.0));
    ASSERT_FALSE(navo::detail_access::impl(outlet.info()).ipc_dir.empty());
    // A connection that says nothing: a raw stream socket over tcp; over a local socket a
    // subscriber, which is at least as much as an inlet before it is synced.
    rogue_peer bare(outlet, local ? zmq::socket_type::sub : zmq::socket_type::stream, local);
    // The subscriber completes the handshake, so the outlet says it is connected; the raw
    // socket never does, and is no consumer even for that.
    if (local) {
      ASSERT_TRUE(wait_until([&] { return outlet.have_consumers(); }));
    }
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint(outlet, false, local));
    const std::uint64_t key = navo::detail::stream_key(outlet.info().uid());
    // The notice in every shape a peer could guess: the old 8-byte token, and full-size ones
    // with a guessed proof naming plausible ports, or inodes for a local connection.
    std::vector<std::string> notices;
    std::string short_notice;
    navo::detail::put_le(short_notice, key);
    navo::detail::put_le(short_notice, std::uint64_t{42});
    notices.push_back(short_notice);
    for (std::uint32_t port = 1024; port < 65536; port += 4096) {
      std::string notice;
      navo::detail::put_le(notice, key);
      navo::detail::put_le(notice, std::uint64_t{42});
      navo::detail::put_le(notice, std::uint64_t{0});
      navo::detail::put_le(notice, static_cast<std::uint16_t>(port));
      notices.push_back(notice);
    }
    for (std::uint64_t inode = 1; inode < (std::uint64_t{1} << 32); inode = inode * 16 + 7) {
      std::string notice;
      navo::detail::put_le(notice, key);
      navo::detail::put_le(notice, std::uint64_t{42});
      navo::detail::put_le(notice, std::uint64_t{0});
      navo::detail::put_le(notice, inode);
      notices.push_back(notice);
    }
    for (const std::string& notice : notices) {
      std::array<zmq::const_buffer, 2> frames = {zmq::str_buffer("subscribed"),
                                                 zmq::buffer(notice)};
      ASSERT_TRUE(zmq::send_multipart(dealer, frames));
    }
    EXPECT_FALSE(outlet.wait_for_consumers(1.0));
  }
}

// A peer speaking the protocol by hand over tcp: a real subscriber on the data port that
// syncs and learns each marker's proof, and the service connection for its notices.
struct hand_made_consumer {
  explicit hand_made_consumer(const navo::stream_outlet& outlet)
      : key(navo::detail::stream_key(outlet.info().uid())),
        sub(context, zmq::socket_type::sub),
        dealer(context, zmq::socket_type::dealer),
        monitor(context, zmq::socket_type::pair) {
    const std::string name =
        "inproc://consumer-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    zmq_socket_monitor(sub.handle(), name.c_str(), ZMQ_EVENT_CONNECTED);
    monitor.connect(name);
    for (zmq::socket_t* s : {&sub, &dealer}) s->set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::rcvtimeo, 250);
    sub.connect(endpoint(outlet, true));
    dealer.connect(endpoint(outlet, false));
    port = port_of_connection(monitor);
  }
  ~hand_made_consumer() { zmq_socket_monitor(sub.handle(), nullptr, 0); }

  // Returns the local port of the first connection the monitored socket made.
  static std::uint16_t port_of_connection(zmq::socket_t& events) {
    zmq::message_t event, address;
    if (!events.recv(event) || !events.recv(address) || event.size() < 6) return 0;
    const int fd =
        static_cast<int>(navo::detail::get_le<std::uint32_t>(event.data<unsigned char>() + 2));
    const auto local = navo::detail::platform::tcp_local(fd);
    return local ? local->port : 0;
  }

  void request(const char* what, const std::string& payload) {
    std::string body;
    navo::detail::put_le(body, key);
    body += payload;
    std::array<zmq::const_buffer, 2> frames = {zmq::buffer(std::string_view(what)),
                                               zmq::buffer(body)};
    (void)zmq::send_multipart(dealer, frames);
  }

  // Syncs with a new token until its marker arrives; returns the marker's proof.
  std::uint64_t sync(std::uint64_t token) {
    std::string payload;
    navo::detail::put_le(payload, token);
    for (int attempt = 0; attempt < 40; ++attempt) {
      request("sync", payload);
      zmq::message_t message;
      while (sub.recv(message)) {
        const auto m = navo::detail::parse_message(message.data(), message.size(), key,
                                                   navo::channel_format_t::float32, 1);
        if (m && m.kind == navo::detail::message_kind::sync && m.token == token) return m.proof;
      }
    }
    throw std::runtime_error("no sync marker came");
  }

  void notice(std::uint64_t token, std::uint64_t proof, std::uint16_t data_port) {
    std::string payload;
    navo::detail::put_le(payload, token);
    navo::detail::put_le(payload, proof);
    navo::detail::put_le(payload, data_port);
    request("subscribed", payload);
  }

  std::uint64_t key;
  zmq::context_t context;
  zmq::socket_t sub;
  zmq::socket_t dealer;
  zmq::socket_t monitor;
  std::uint16_t port = 0;
};

// A raw tcp connection to the data port that never says anything, so it never completes
// ZeroMQ's handshake; returns its local port.
struct silent_connection {
  explicit silent_connection(const navo::stream_outlet& outlet)
      : socket(context, zmq::socket_type::stream), monitor(context, zmq::socket_type::pair) {
    const std::string name =
        "inproc://silent-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    zmq_socket_monitor(socket.handle(), name.c_str(), ZMQ_EVENT_CONNECTED);
    monitor.connect(name);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint(outlet, true));
    port = hand_made_consumer::port_of_connection(monitor);
  }
  ~silent_connection() { zmq_socket_monitor(socket.handle(), nullptr, 0); }
  zmq::context_t context;
  zmq::socket_t socket;
  zmq::socket_t monitor;
  std::uint16_t port = 0;
};

TEST(wait_for_consumers,
     a_proof_counts_once_and_only_for_a_connection_that_completed_its_handshake) {
  const std::string name = unique_name("replay");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 30.0));
  std::uint64_t old_token = 7, old_proof = 0;
  {
    // A peer subscribes for real, learns a proof and is counted with it.
    hand_made_consumer real(outlet);
    ASSERT_NE(real.port, 0);
    old_proof = real.sync(old_token);
    real.notice(old_token, old_proof, real.port);
    ASSERT_TRUE(outlet.wait_for_consumers(10.0));
  }
  ASSERT_TRUE(wait_until([&] { return !outlet.have_consumers(); }));

  // Later: bare connections that never complete the handshake, named with the old proof (a
  // replay) and with a fresh one that a real subscriber beside them learned.
  hand_made_consumer helper(outlet);
  silent_connection bare(outlet);
  ASSERT_NE(bare.port, 0);
  const std::uint64_t fresh_proof = helper.sync(8);
  for (int i = 0; i < 20; ++i) {
    helper.notice(old_token, old_proof, bare.port);
    helper.notice(old_token, old_proof, helper.port);
    helper.notice(8, fresh_proof, bare.port);
  }
  EXPECT_FALSE(outlet.wait_for_consumers(2.0)) << "a connection was counted";
  // The helper's own connection completed its handshake, but its fresh proof was spent on
  // the bare connection: a proof counts once.
  helper.notice(8, fresh_proof, helper.port);
  EXPECT_FALSE(outlet.wait_for_consumers(1.0));
  // With a proof of its own, it counts.
  helper.notice(9, helper.sync(9), helper.port);
  EXPECT_TRUE(outlet.wait_for_consumers(10.0));
}

// An inlet asks for its sync marker as soon as it connects, mostly before its subscription
// reached the data socket; the outlet sends the marker again once it accepts the
// subscription, so opening waits for the connection, not for the inlet to ask again.
TEST(open_stream, a_sync_asked_before_the_subscription_is_answered_once_it_arrives) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local sockets" : "tcp");
    navo::stream_outlet outlet(navo::stream_info(unique_name("early-sync"), "Test", 1, 30.0));
    const auto& self = navo::detail_access::impl(outlet.info());
    const std::uint64_t key = navo::detail::stream_key(self.uid);
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 10000);
    dealer.connect(endpoint(outlet, false, local));
    const std::uint64_t token = 0x5eed5eed5eedULL;
    const navo::detail::service_frames asked =
        navo::detail::encode_request(key, navo::detail::sync_request{token});
    std::array<zmq::const_buffer, 2> request = {zmq::buffer(asked.name),
                                                zmq::buffer(asked.payload)};
    ASSERT_TRUE(zmq::send_multipart(dealer, request));
    // The answer says the outlet has sent the marker, to nobody yet.
    std::vector<zmq::message_t> answer;
    ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(answer)));

    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 10000);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(endpoint(outlet, true, local));
    bool synced = false;
    zmq::message_t message;
    // Heartbeats come meanwhile: the marker must come before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!synced && std::chrono::steady_clock::now() < deadline && sub.recv(message)) {
      const auto m =
          navo::detail::parse_message(message.data(), message.size(), key, self.channel_format, 1);
      synced = m && m.kind == navo::detail::message_kind::sync && m.token == token;
    }
    EXPECT_TRUE(synced) << "no marker without asking again";
  }
}

TEST(wait_for_consumers, waits_for_each_new_consumer_so_that_it_gets_the_next_push) {
  const std::string name = unique_name("waits");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 30.0));
  const navo::stream_info found = find_one(name);
  {
    navo::stream_inlet first(found);
    first.open_stream(10.0);
    ASSERT_TRUE(outlet.wait_for_consumers(10.0));
  }
  // The first consumer has gone; the next one counts only once it is synced.
  ASSERT_TRUE(wait_until([&] { return !outlet.have_consumers(); }));
  for (float value = 1; value <= 3; ++value) {
    SCOPED_TRACE(value);
    auto second = std::make_unique<navo::stream_inlet>(found);
    auto opening = std::async(std::launch::async, [&] { second->open_stream(10.0); });
    ASSERT_TRUE(outlet.wait_for_consumers(10.0));
    outlet.push_sample(std::vector<float>{value});
    std::vector<float> got;
    EXPECT_NE(second->pull_sample(got, 10.0), 0.0);
    EXPECT_EQ(got.at(0), value);
    opening.get();
    second.reset();
    ASSERT_TRUE(wait_until([&] { return !outlet.have_consumers(); }));
  }
}

// The inlets are in this process and reach the outlet over its local sockets, beside a
// connection of the same process that never syncs: each notice must count its own
// connection, and a closed one must take its count with it.
TEST(wait_for_consumers, counts_each_synced_consumer_once) {
  const std::string name = unique_name("count");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 30.0));
  const navo::stream_info found = find_one(name);
  ASSERT_TRUE(navo::detail::reach_by_ipc(navo::detail_access::impl(found)));
  rogue_peer silent(outlet, zmq::socket_type::sub, true);
  ASSERT_TRUE(wait_until([&] { return outlet.have_consumers(); }));
  auto a = std::make_unique<navo::stream_inlet>(found);
  navo::stream_inlet b(found);
  a->open_stream(10.0);
  EXPECT_FALSE(outlet.wait_for_consumers(0.3, 2));
  b.open_stream(10.0);
  EXPECT_TRUE(outlet.wait_for_consumers(10.0, 2));
  EXPECT_FALSE(outlet.wait_for_consumers(0.3, 3));
  a.reset();
  b.close_stream();
  ASSERT_TRUE(wait_until([&] { return !outlet.wait_for_consumers(0.0, 1); }));
  EXPECT_TRUE(outlet.have_consumers());  // the silent connection is still open
}

// ---------------------------------------------------------------------------------------------
// Processes stopped and killed

std::unique_ptr<child_process> peer(const std::vector<std::string>& args) {
  std::vector<std::string> command{NAVO_FAULT_PEER};
  command.insert(command.end(), args.begin(), args.end());
  return std::make_unique<child_process>(command, navo_test::until_stdin_closes());
}

TEST(pause, a_consumer_stopped_longer_than_the_silence_limit_loses_nothing) {
  const std::string name = unique_name("pause");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 2, 200.0));
  constexpr int total = 1600;  // 8 s at 200 Hz
  auto consumer = peer({"receive", name, std::to_string(total), "20"});
  ASSERT_TRUE(outlet.wait_for_consumers(10.0));
  consumer->signal(SIGSTOP);
  // Pushing all the while, for longer than the 5 s after which a silent outlet counts as gone.
  for (int k = 0; k < total; ++k) {
    outlet.push_sample(std::vector<float>{0.0f, float(k)});
    std::this_thread::sleep_for(5ms);
  }
  consumer->signal(SIGCONT);
  const auto lines = consumer->lines(60s);
  EXPECT_EQ(consumer->wait(), 0) << "ended by signal " << consumer->ended_by();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "received " + std::to_string(total) + " lost 0");
}

TEST(restart, a_killed_producer_is_noticed_at_once_and_its_successor_counted_from_its_first) {
  const std::string name = unique_name("restart");
  const std::string source = unique_name("source");
  auto first = peer({"publish", name, source, "200", "1", "0", "0"});
  ASSERT_EQ(first->read_line(10s), "ready");
  navo::stream_inlet inlet(find_one(name));
  std::vector<float> got;
  ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);

  first->signal(SIGKILL);
  // The closed connection tells, long before the 5 s of silence would.
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return inlet.ended(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 4s);
  while (inlet.pull_sample(got, 0.0) != 0.0) EXPECT_EQ(got[0], 1.0f);
  const std::uint64_t lost_before = inlet.lost_samples();

  // The successor pushes from the moment it opens, before the inlet found it.
  auto second = peer({"publish", name, source, "200", "2", "0", "0"});
  ASSERT_EQ(second->read_line(10s), "ready");
  std::uint64_t received = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        while (inlet.pull_sample(got, 0.0) != 0.0) {
          EXPECT_EQ(got[0], 2.0f);
          ++received;
        }
        return received >= 20;
      },
      20s));
  second->close_stdin();
  const auto report = second->read_line(10s);
  ASSERT_TRUE(report.has_value());
  const std::uint64_t pushed = std::stoull(report->substr(std::string("pushed ").size()));
  EXPECT_EQ(second->wait(), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        while (inlet.pull_sample(got, 0.0) != 0.0) ++received;
        return received + (inlet.lost_samples() - lost_before) >= pushed;
      },
      10s));
  EXPECT_EQ(received + (inlet.lost_samples() - lost_before), pushed);
  EXPECT_EQ(inlet.recoveries(), 1u);
}

TEST(restart, a_caller_waiting_in_pull_gives_the_socket_up_and_gets_the_successors_samples) {
  // The caller sits in a long pull on the data socket, which it reads itself, when the
  // producer is killed: the background thread must get the socket back from it to follow
  // the successor, long before the pull's own timeout would free it.
  const std::string name = unique_name("waiting");
  const std::string source = unique_name("source");
  auto first = peer({"publish", name, source, "200", "1", "20", "1"});
  ASSERT_EQ(first->read_line(10s), "ready");
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  ASSERT_EQ(first->read_line(10s), "consumer");
  ASSERT_EQ(first->read_line(10s), "pushed 20");
  std::vector<float> got;
  for (int k = 0; k < 20; ++k) ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);

  // Nothing more comes, so the caller stays in one pull, waiting on the socket.
  constexpr double pull_timeout = 60.0;
  auto successors_sample = std::async(std::launch::async, [&] {
    std::vector<float> sample;
    return inlet.pull_sample(sample, pull_timeout) != 0.0 ? sample[0] : 0.0f;
  });
  std::this_thread::sleep_for(200ms);
  first->signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  auto second = peer({"publish", name, source, "200", "2", "0", "0"});
  ASSERT_EQ(second->read_line(10s), "ready");
  ASSERT_EQ(successors_sample.wait_for(30s), std::future_status::ready)
      << "the waiting caller kept the socket";
  EXPECT_EQ(successors_sample.get(), 2.0f);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
  EXPECT_EQ(inlet.recoveries(), 1u);
  second->close_stdin();
  EXPECT_TRUE(second->read_line(10s).has_value());
}

// ---------------------------------------------------------------------------------------------
// Faults between two hosts

// Runs the fault peer inside namespace ns of hosts, finding streams across hosts.
std::unique_ptr<child_process> peer_in(const navo_test::host_pair& hosts, const std::string& ns,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> command = hosts.in(ns);
  command.insert(command.end(), {"env", "NAVO_SCOPE=network", NAVO_FAULT_PEER});
  command.insert(command.end(), args.begin(), args.end());
  return std::make_unique<child_process>(command, navo_test::until_stdin_closes());
}

class two_hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.error();
  }
  std::unique_ptr<child_process> peer_in(const std::string& ns,
                                         const std::vector<std::string>& args) const {
    return ::peer_in(hosts_, ns, args);
  }
  navo_test::host_pair hosts_{"flt", 214};
};

TEST_F(two_hosts, a_link_cut_shorter_than_the_buffer_loses_nothing) {
  constexpr int total = 1200;  // 12 s at 100 Hz
  auto producer =
      peer_in(hosts_.b(), {"publish", "cut", "cut-source", "100", "0", std::to_string(total), "1"});
  ASSERT_EQ(producer->read_line(10s), "ready");
  auto consumer = peer_in(hosts_.a(), {"receive", "cut", std::to_string(total), "30"});
  ASSERT_EQ(producer->read_line(30s), "consumer");
  // Cut the link mid-stream for longer than the 5 s after which a silent outlet counts as
  // gone, and well within both buffers.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(hosts_.cut_link(true));
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(hosts_.cut_link(false));
  const auto lines = consumer->lines(60s);
  EXPECT_EQ(consumer->wait(), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"received " + std::to_string(total) + " lost 0"});
  EXPECT_EQ(producer->read_line(10s), "pushed " + std::to_string(total));
}

TEST_F(two_hosts, a_producer_whose_host_went_away_is_noticed_within_the_silence_limit) {
  auto producer = peer_in(hosts_.b(), {"publish", "gone", "gone-source", "100", "0", "0", "0"});
  ASSERT_EQ(producer->read_line(10s), "ready");
  auto consumer = peer_in(hosts_.a(), {"watch", "gone"});
  ASSERT_EQ(consumer->read_line(30s), "receiving");
  // The link first, then the process: the connection's close never reaches the consumer,
  // as when a host loses power.
  ASSERT_TRUE(hosts_.cut_link(true));
  const auto cut = std::chrono::steady_clock::now();
  producer->signal(SIGKILL);
  const auto line = consumer->read_line(30s);
  const std::chrono::duration<double> noticed = std::chrono::steady_clock::now() - cut;
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(line->rfind("ended ", 0), 0u) << *line;
  const double silent = std::stod(line->substr(6));
  // Silence told, not a closed connection (which would tell at once), and no later than
  // the limit allows, with room for a loaded machine.
  EXPECT_GE(silent, navo::detail::silence_limit - 0.5);
  EXPECT_LT(noticed.count(), navo::detail::silence_limit + 2.0);
  EXPECT_EQ(consumer->wait(), 0);
}

// Both directions of the link delayed by 5 ms +- 2 ms, uniformly.
class jittery_hosts : public ::testing::Test {
 protected:
  static constexpr navo_test::link_delay delay{5, 2};
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.error();
  }
  navo_test::host_pair hosts_{"jit", 215, delay};
};

TEST_F(jittery_hosts, time_correction_stays_within_a_tenth_of_the_delay_and_moves_smoothly) {
  // The delay must be in place, or the test would prove nothing: the least trip the filter
  // allows is still far above a plain link's tens of microseconds.
  const auto trip = hosts_.shortest_round_trip(20);
  ASSERT_TRUE(trip.has_value());
  ASSERT_GE(*trip, delay.least_round_trip());

  auto producer =
      peer_in(hosts_, hosts_.b(), {"publish", "jitter", "jitter-source", "10", "0", "0", "0"});
  ASSERT_EQ(producer->read_line(10s), "ready");
  constexpr int refreshes = 5;  // the first estimate and four refreshes, 5 s apart
  auto consumer = peer_in(hosts_, hosts_.a(), {"clock", "jitter", std::to_string(refreshes)});
  // Both hosts read the one monotonic clock of this machine: the true correction is 0.
  constexpr double truth = 0.0;
  const double tenth_of_delay = delay.millis / 1000.0 / 10.0;
  const double least_trip = std::chrono::duration<double>(delay.least_round_trip()).count();
  double previous = 0.0;
  for (int k = 0; k < refreshes; ++k) {
    SCOPED_TRACE("estimate " + std::to_string(k));
    const auto line = consumer->read_line(30s);
    ASSERT_TRUE(line.has_value());
    double correction = 0, round_trip = 0, uncertainty = 0;
    ASSERT_EQ(
        std::sscanf(line->c_str(), "estimate %lf %lf %lf", &correction, &round_trip, &uncertainty),
        3)
        << *line;
    EXPECT_GE(round_trip, least_trip);  // the probes went through the delay
    EXPECT_LE(std::abs(correction - truth), uncertainty);
    // From the third estimate on, enough bursts are combined to hold the bound, and each
    // refresh moves the estimate little.
    if (k >= 2) {
      EXPECT_LE(std::abs(correction - truth), tenth_of_delay);
      EXPECT_LE(std::abs(correction - previous), tenth_of_delay);
    }
    previous = correction;
  }
  EXPECT_EQ(consumer->wait(), 0);
}

}  // namespace
