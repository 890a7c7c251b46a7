// A producer in a process of its own, so that a test can stop it as a hung or crashed
// producer stops. Usage: navo_test_producer NAME SOURCE_ID VALUE. Prints "uid U" once
// published, then pushes VALUE every 20 ms until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "navo/navo.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  navo::stream_outlet outlet(
      navo::stream_info(argv[1], "Test", 1, 50.0, navo::channel_format_t::float32, argv[2]));
  std::printf("uid %s\n", outlet.info().uid().c_str());
  std::fflush(stdout);
  const std::vector<float> sample{std::strtof(argv[3], nullptr)};
  for (;;) {
    outlet.push_sample(sample);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
