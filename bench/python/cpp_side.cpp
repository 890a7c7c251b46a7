// The C++ figures the Python benchmark compares with, measured the same way:
//
//   navo_python_bench_cpp drain COUNT     pulls COUNT buffered 164-channel samples one by one
//                                         and prints "rate SAMPLES_PER_SECOND"
//   navo_python_bench_cpp latency COUNT   pushes COUNT samples at 30 Hz to its own inlet and
//                                         prints "p50 SECONDS p99 SECONDS"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "navo/navo.hpp"

namespace {

constexpr int channels = 164;

struct pair {
  explicit pair(const std::string& name, double rate)
      : outlet(navo::stream_info(name, "Bench", channels, rate)),
        inlet(navo::find_streams("name", name, 1, 10.0).at(0)) {
    inlet.open_stream(10.0);
  }
  navo::stream_outlet outlet;
  navo::stream_inlet inlet;
};

int drain(int count) {
  pair p("bench-py-cpp-drain-" + std::to_string(::getpid()), 1000.0);
  const std::vector<float> chunk(32 * channels, 0.5f);
  for (int k = 0; k < count; k += 32) p.outlet.push_chunk_multiplexed(chunk);
  while (p.inlet.samples_available() < static_cast<std::size_t>(count)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<float> sample(channels);
  const double start = navo::local_clock();
  for (int k = 0; k < count; ++k) p.inlet.pull_sample(sample, 1.0);
  std::printf("rate %.0f\n", count / (navo::local_clock() - start));
  return 0;
}

int latency(int count) {
  pair p("bench-py-cpp-latency-" + std::to_string(::getpid()), 30.0);
  const std::vector<float> sample(channels, 0.5f);
  std::vector<float> got;
  std::vector<double> latencies;
  for (int k = 0; k < count; ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 / 30));
    p.outlet.push_sample(sample);
    const double stamp = p.inlet.pull_sample(got, 10.0);
    latencies.push_back(navo::local_clock() - stamp);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("p50 %.9f p99 %.9f\n", latencies[latencies.size() / 2],
              latencies[(latencies.size() - 1) * 99 / 100]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "drain") return drain(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "latency") return latency(std::stoi(args[1]));
  std::fprintf(stderr, "usage: navo_python_bench_cpp drain COUNT | latency COUNT\n");
  return 2;
}
