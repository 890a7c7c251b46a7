// What peers flooding an outlet's data socket with subscriptions cost the producer: push
// time and the producer's memory while raw sockets send subscriptions of 1 KiB, and short
// distinct ones, as fast as they can. Prints figures.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "navo/navo.hpp"
#include "resident_memory.hpp"
#include "stream_info_impl.hpp"

namespace {

using navo_bench::resident_kib;

// Floods from `peers` sockets, each sending `count` subscriptions of topic_bytes, while the
// producer pushes at 1 kHz to a real consumer; prints push times and memory growth.
void measure(const char* label, int peers, int count, std::size_t topic_bytes) {
  static int round = 0;
  const std::string name = "flood-bench-" + std::to_string(round++);
  navo::stream_outlet outlet(navo::stream_info(name, "Bench", 164, 1000.0));
  navo::stream_inlet inlet(navo::find_streams("name", name, 1, 10.0).at(0));
  inlet.open_stream(10.0);
  const std::string data =
      "tcp://127.0.0.1:" + std::to_string(navo::detail_access::impl(outlet.info()).data_port);
  const long before = resident_kib();
  // The flooding peers live in a process of their own: a subscribing socket keeps what it
  // subscribed, so in this process its memory would hide the producer's.
  const pid_t flooder = ::fork();
  if (flooder == 0) {
    std::vector<std::thread> floods;
    for (int p = 0; p < peers; ++p) {
      floods.emplace_back([&, p] {
        zmq::context_t context;
        zmq::socket_t socket(context, zmq::socket_type::xsub);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(data);
        std::string message(topic_bytes + 1, 'x');
        message[0] = 1;
        for (int i = 0; i < count; ++i) {
          const std::string tag = std::to_string(p * 100000000 + i);
          message.replace(1, std::min(tag.size(), topic_bytes), tag, 0, topic_bytes);
          (void)socket.send(zmq::buffer(message), zmq::send_flags::dontwait);
        }
      });
    }
    for (auto& t : floods) t.join();
    ::_exit(0);
  }
  const auto flooding = [flooder] { return ::waitpid(flooder, nullptr, WNOHANG) == 0; };
  const std::vector<float> sample(164, 0.25f);
  std::vector<double> push_us;
  std::vector<float> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool running = true;
  while (running || std::chrono::steady_clock::now() < end) {
    if (running) running = flooding();
    const auto t0 = std::chrono::steady_clock::now();
    outlet.push_sample(sample);
    push_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    while (inlet.pull_sample(got, 0.0) != 0.0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const long after = resident_kib();
  while (inlet.pull_sample(got, 0.5) != 0.0) {
  }
  std::sort(push_us.begin(), push_us.end());
  const auto q = [&](double f) {
    return push_us[static_cast<std::size_t>(f * static_cast<double>(push_us.size() - 1))];
  };
  std::printf(
      "%-40s pushes %6zu  p50 %6.2f us  p99 %7.2f us  max %8.1f us  RSS +%ld KiB  "
      "consumer lost %llu\n",
      label, push_us.size(), q(0.5), q(0.99), push_us.back(), after - before,
      static_cast<unsigned long long>(inlet.lost_samples()));
  std::fflush(stdout);
}

}  // namespace

int main() {
  measure("no flood", 0, 0, 0);
  measure("1 peer, 20000 x 1 KiB", 1, 20000, 1024);
  measure("4 peers, 4 x 20000 x 1 KiB", 4, 20000, 1024);
  measure("4 peers, 4 x 100000 short distinct", 4, 100000, 24);
  return 0;
}
