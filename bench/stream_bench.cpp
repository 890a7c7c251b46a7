// Push cost, throughput and push-to-pull latency of one 164-channel stream on loopback, and
// what a pull that finds nothing costs beside a raw ZeroMQ receive that finds nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "navo/navo.hpp"

namespace {

std::string bench_name(const char* what) {
  return std::string("bench-") + what + "-" + std::to_string(::getpid());
}

// The cost of a push with nobody listening: encoding and handing the message to the socket.
void push_without_consumers(benchmark::State& state) {
  navo::stream_outlet outlet(navo::stream_info(bench_name("push"), "Bench", 164, 30.0));
  const std::vector<float> sample(164, 0.5f);
  for (auto _ : state) outlet.push_sample(sample);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(push_without_consumers);

// Samples a second through one consumer, pushed one by one with push-through or in chunks.
void throughput_to_one_consumer(benchmark::State& state) {
  const auto chunk = static_cast<int>(state.range(0));
  const std::string name = bench_name("throughput") + "-" + std::to_string(chunk);
  navo::stream_outlet outlet(navo::stream_info(name, "Bench", 164, 0.0), chunk);
  navo::stream_inlet inlet(navo::find_streams("name", name, 1, 10.0).at(0));
  inlet.open_stream(10.0);
  const std::vector<float> sample(164, 0.5f);
  std::vector<float> got;
  constexpr int batch = 1000;
  for (auto _ : state) {
    for (int k = 0; k < batch; ++k) outlet.push_sample(sample, 0.0, chunk <= 1 || k == batch - 1);
    for (int k = 0; k < batch; ++k) inlet.pull_sample(got, 10.0);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["lost"] = static_cast<double>(inlet.lost_samples());
}
BENCHMARK(throughput_to_one_consumer)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

// One-way latency from push to pull, paced like a camera (30 Hz) and back to back.
void latency_push_to_pull(benchmark::State& state) {
  const double pace = static_cast<double>(state.range(0));
  const std::string name = bench_name("latency") + "-" + std::to_string(state.range(0));
  navo::stream_outlet outlet(navo::stream_info(name, "Bench", 164, 30.0));
  navo::stream_inlet inlet(navo::find_streams("name", name, 1, 10.0).at(0));
  inlet.open_stream(10.0);
  const std::vector<float> sample(164, 0.5f);
  std::vector<float> got;
  std::vector<double> latencies;
  for (auto _ : state) {
    if (pace > 0) ::usleep(static_cast<useconds_t>(1e6 / pace));
    outlet.push_sample(sample);
    const double stamp = inlet.pull_sample(got, 10.0);
    latencies.push_back(navo::local_clock() - stamp);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
}
BENCHMARK(latency_push_to_pull)->Arg(0)->Arg(30)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A pull that does not wait, on an open stream with nothing sent: what a consumer that polls
// many streams pays for each that has nothing new.
void pull_when_nothing_waits(benchmark::State& state) {
  const std::string name = bench_name("pull-nothing");
  navo::stream_outlet outlet(navo::stream_info(name, "Bench", 164, 30.0));
  navo::stream_inlet inlet(navo::find_streams("name", name, 1, 10.0).at(0));
  inlet.open_stream(10.0);
  std::vector<float> got;
  // Polled for longer than a heartbeat first: the inlet's thread, waiting on the socket
  // until then, leaves it to a caller that keeps pulling once its wait ends.
  const double polled_from = navo::local_clock();
  while (navo::local_clock() - polled_from < 1.5) (void)inlet.pull_sample(got, 0.0);
  for (auto _ : state) benchmark::DoNotOptimize(inlet.pull_sample(got, 0.0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pull_when_nothing_waits);

// The same for a raw ZeroMQ SUB connected over ipc to an XPUB that sends nothing.
void zmq_receive_when_nothing_waits(benchmark::State& state) {
  const std::string endpoint = "ipc:///tmp/" + bench_name("zmq-nothing");
  zmq::context_t context;
  zmq::socket_t pub(context, zmq::socket_type::xpub);
  pub.set(zmq::sockopt::linger, 0);
  pub.bind(endpoint);
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(endpoint);
  zmq::message_t m;
  if (!pub.recv(m)) state.SkipWithError("no subscription");  // connected once it arrived
  for (auto _ : state) benchmark::DoNotOptimize(sub.recv(m, zmq::recv_flags::dontwait));
  state.SetItemsProcessed(state.iterations());
  pub.unbind(endpoint);
}
BENCHMARK(zmq_receive_when_nothing_waits);

// How long discovery takes to see 64 outlets on this host.
void find_64_outlets(benchmark::State& state) {
  const std::string type = bench_name("find");
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  for (int i = 0; i < 64; ++i) {
    outlets.push_back(std::make_unique<navo::stream_outlet>(
        navo::stream_info(type + "-" + std::to_string(i), type)));
  }
  for (auto _ : state) {
    const auto found = navo::find_streams("type", type, 64, 10.0);
    if (found.size() != 64) state.SkipWithError("not all outlets were found");
  }
}
BENCHMARK(find_64_outlets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
