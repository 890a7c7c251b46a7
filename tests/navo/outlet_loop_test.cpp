// The process's one outlet loop: members served only while they are in, one member's
// failure kept from the others, and outlets joining and leaving from many threads at once.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "navo/navo.hpp"
#include "outlet/outlet_impl.hpp"
#include "outlet/outlet_loop.hpp"
#include "sample_history.hpp"
#include "stream_info_impl.hpp"
#include "support.hpp"
#include "wire/sample_codec.hpp"
#include "wire/service_protocol.hpp"

namespace {

using navo::detail::loop_member;
using navo::detail::loop_membership;
using navo_test::find_one;
using navo_test::round_trip;
using navo_test::unique_name;
using navo_test::wait_until;

// A member watching one eventfd of its own, which signal() makes readable.
class fake_member : public loop_member {
 public:
  fake_member() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("no eventfd");
  }
  ~fake_member() override { ::close(fd_); }

  int fd() const { return fd_; }
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // What each call does besides counting; runs on the loop's thread.
  std::function<void()> on_call;
  std::atomic<int> calls{0};

  void on_readable(std::size_t) override {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    if (count == 0) return;  // the call after joining, with nothing there yet
    ++calls;
    if (on_call) on_call();
  }
  void on_tick() override {}

 private:
  int fd_;
};

TEST(outlet_loop, a_member_leaving_while_it_is_served_waits_until_the_call_returns) {
  fake_member member;
  std::atomic<int> order{0};
  std::atomic<int> call_returned{0};
  std::atomic<bool> entered{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  member.on_call = [&] {
    entered = true;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
    call_returned = ++order;
  };
  auto membership =
      std::make_unique<loop_membership>(member, std::vector<int>{member.fd()}, nullptr);
  member.signal();
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));

  std::atomic<int> left{0};
  std::thread leaver([&] {
    membership.reset();
    left = ++order;
  });
  // Gives the leaver time to reach the loop while the call still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  leaver.join();
  EXPECT_EQ(call_returned.load(), 1);
  EXPECT_EQ(left.load(), 2);

  // Gone, it is never called again: a member still in is served for a later signal, the
  // one that left is not.
  fake_member sentinel;
  loop_membership in(sentinel, {sentinel.fd()}, nullptr);
  member.on_call = nullptr;
  member.signal();
  sentinel.signal();
  ASSERT_TRUE(wait_until([&] { return sentinel.calls.load() == 1; }));
  EXPECT_EQ(member.calls.load(), 1);
}

TEST(outlet_loop, a_member_that_throws_is_reported_and_the_others_are_still_served) {
  fake_member failing;
  fake_member healthy;
  failing.on_call = [] { throw std::runtime_error("a failure of one outlet"); };
  loop_membership a(failing, {failing.fd()}, nullptr);
  loop_membership b(healthy, {healthy.fd()}, nullptr);
  for (int round = 1; round <= 3; ++round) {
    failing.signal();
    ASSERT_TRUE(wait_until([&] { return failing.calls.load() == round; }));
    healthy.signal();
    ASSERT_TRUE(wait_until([&] { return healthy.calls.load() == round; }));
  }
}

// A send on the data socket reads its commands, and with them the signal of a subscription
// that arrived meanwhile: the descriptor the loop watches is not readable for it any more. The
// loop's own sends do this too (a sync marker's, as the asker's subscription arrives), so the
// outlet looks for subscriptions whenever it serves a request after a send.
TEST(outlet_loop, a_subscription_whose_signal_a_send_took_is_accepted_at_the_next_request) {
  navo::detail::outlet_impl outlet(navo::stream_info(unique_name("taken"), "Test", 1, 30.0),
                                   navo::security::from_settings(), 1, 360,
                                   navo::detail::history_bounds{});
  const auto& self = navo::detail_access::impl(outlet.info());
  const std::uint64_t key = navo::detail::stream_key(self.uid);
  zmq::context_t context;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  for (zmq::socket_t* s : {&sub, &dealer}) {
    s->set(zmq::sockopt::linger, 0);
    s->set(zmq::sockopt::rcvtimeo, 5000);
  }
  // Connected, and its connection known to the outlet, before it subscribes.
  sub.connect("tcp://127.0.0.1:" + std::to_string(self.data_port));
  dealer.connect("tcp://127.0.0.1:" + std::to_string(self.service_port));
  ASSERT_TRUE(wait_until([&] { return outlet.consumers().have_consumers(); }));

  // The loop held still while the subscription arrives and a push takes its signal.
  fake_member blocker;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  blocker.on_call = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  };
  loop_membership holding(blocker, {blocker.fd()}, nullptr);
  blocker.signal();
  ASSERT_TRUE(wait_until([&] { return blocker.calls.load() == 1; }));
  sub.set(zmq::sockopt::subscribe, "");
  ASSERT_TRUE(wait_until([&] {
    auto data = outlet.sender().lock();
    return (data.socket().get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
  }));
  const float unseen = 1.f;
  const double stamp = 0.0;
  outlet.sender().push(navo::detail::value_kind::float32, &unseen, 1, 1, &stamp, false, true);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();

  // Two requests in turn: the second is answered after the first was served in full.
  const navo::detail::service_frames asked =
      navo::detail::encode_request(key, navo::detail::info_request{});
  for (int i = 0; i < 2; ++i) {
    std::array<zmq::const_buffer, 2> request = {zmq::buffer(asked.name),
                                                zmq::buffer(asked.payload)};
    ASSERT_TRUE(zmq::send_multipart(dealer, request));
    std::vector<zmq::message_t> answer;
    ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(answer)));
  }
  const float seen = 2.f;
  outlet.sender().push(navo::detail::value_kind::float32, &seen, 1, 1, &stamp, false, true);
  // Before it a heartbeat may come, never the sample: it is sent once, only to subscribers.
  bool arrived = false;
  zmq::message_t message;
  for (int received = 0; !arrived && received < 3 && sub.recv(message); ++received) {
    const auto m = navo::detail::parse_message(message.data(), message.size(), key,
                                               navo::channel_format_t::float32, 1);
    arrived = m && m.kind == navo::detail::message_kind::samples;
  }
  EXPECT_TRUE(arrived) << "the subscription was not accepted when the outlet served requests";
}

TEST(outlet_loop, outlets_made_and_destroyed_on_many_threads_at_once_each_reach_their_consumer) {
  // One outlet stays throughout, so that the loop's thread lives while the others come and go.
  const std::string steady_name = unique_name("steady");
  navo::stream_outlet steady(navo::stream_info(steady_name, "Test", 1, 100.0));
  navo::stream_inlet steady_inlet(find_one(steady_name));
  steady_inlet.open_stream(10.0);
  ASSERT_TRUE(steady.wait_for_consumers(10.0));

  constexpr int threads = 4;
  constexpr int rounds = 3;
  std::vector<std::string> failures(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &failures] {
      for (int round = 0; round < rounds && failures[t].empty(); ++round) {
        try {
          failures[t] = round_trip(unique_name("churn"), static_cast<float>(t * 10 + round));
        } catch (const std::exception& e) {
          failures[t] = e.what();
        }
        // An outlet made and destroyed at once, before any consumer could come.
        navo::stream_outlet brief(navo::stream_info(unique_name("brief"), "Test"));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  steady.push_sample(std::vector<float>{7.f});
  std::vector<float> got;
  ASSERT_NE(steady_inlet.pull_sample(got, 10.0), 0.0);
  EXPECT_EQ(got, std::vector<float>{7.f});
}

}  // namespace
