// The C++ side of the Octave test: publishes NAME-<format> for every channel format, 3
// channels, and pushes 50 samples into each once a consumer is subscribed. Sample k,
// channel c holds a value the Octave test computes the same way (expected_values in
// octave_test.m):
//   float32, double64   (3k + c) / 7, rounded to the format
//   integers            the format's largest value minus (3k + c)
//   string              "k.c: é" in UTF-8
// and is stamped 1000 + k / 64. Runs until its standard input closes.
#include <cstdint>
#include <future>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "navo/navo.hpp"

namespace {

constexpr int channels = 3;
constexpr int samples = 50;

double stamp_of(int k) {
  return 1000.0 + k / 64.0;
}

template <class T>
std::vector<T> sample_of(int k) {
  std::vector<T> sample;
  for (int c = 0; c < channels; ++c) {
    if constexpr (std::is_floating_point_v<T>) {
      sample.push_back(static_cast<T>((3.0 * k + c) / 7.0));
    } else if constexpr (std::is_same_v<T, std::string>) {
      sample.push_back(std::to_string(k) + "." + std::to_string(c) + ": \xc3\xa9");
    } else {
      sample.push_back(static_cast<T>(std::numeric_limits<T>::max() - (3 * k + c)));
    }
  }
  return sample;
}

template <class T>
void publish(const std::string& name, navo::channel_format_t format,
             std::shared_future<void> done) {
  navo::stream_info info(name + "-" + navo::format_name(format), "Test", channels, 64.0, format,
                         "octave-peer");
  navo::stream_outlet outlet(info);
  if (outlet.wait_for_consumers(60.0)) {
    for (int k = 0; k < samples; ++k) outlet.push_sample(sample_of<T>(k), stamp_of(k));
  }
  // Kept open until stdin closes, so the consumer pulls at its own pace.
  done.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: navo_octave_peer NAME\n";
    return 2;
  }
  const std::string name = argv[1];
  // Every stream pushes on a thread of its own, and ends when stdin closes.
  std::promise<void> closed;
  const std::shared_future<void> done = closed.get_future().share();
  std::vector<std::thread> threads;
  threads.emplace_back(publish<float>, name, navo::channel_format_t::float32, done);
  threads.emplace_back(publish<double>, name, navo::channel_format_t::double64, done);
  threads.emplace_back(publish<std::int32_t>, name, navo::channel_format_t::int32, done);
  threads.emplace_back(publish<std::int16_t>, name, navo::channel_format_t::int16, done);
  threads.emplace_back(publish<std::int8_t>, name, navo::channel_format_t::int8, done);
  threads.emplace_back(publish<std::int64_t>, name, navo::channel_format_t::int64, done);
  threads.emplace_back(publish<std::string>, name, navo::channel_format_t::string, done);
  std::cout << "publishing" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  closed.set_value();
  for (auto& t : threads) t.join();
  return 0;
}
