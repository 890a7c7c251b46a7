// Publishes COUNT samples of three channels on stream NAME once a consumer listens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <navo/navo.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: example_producer NAME COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  navo::stream_info info(argv[1], "Example", 3, 100.0, navo::channel_format_t::float32,
                         "example-producer");
  info.desc().append_child("channels").append_child("channel").append_child_value("label", "x");
  navo::stream_outlet outlet(info);
  if (!outlet.wait_for_consumers(30.0)) {
    std::fprintf(stderr, "no consumer came\n");
    return 1;
  }
  for (int k = 0; k < count; ++k) {
    outlet.push_sample(std::vector<float>{float(k), float(k) * 0.5f, -float(k)});
  }
  // Stay until the consumer has everything; destroying the outlet ends the stream.
  while (outlet.have_consumers()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
