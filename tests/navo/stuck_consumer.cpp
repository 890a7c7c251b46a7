// The consumer of the stuck-consumer test, a process of its own so that the test can stop it.
// Usage: navo_stuck_consumer NAME. Prints "ready" once subscribed, "caught up" once it pulled
// what arrived after it was let go (a second passed without a sample), then, after the
// stream goes quiet, "received N lost L last T".
#include <cstdint>
#include <cstdio>
#include <vector>

#include "navo/navo.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<navo::stream_info> found = navo::find_streams("name", argv[1], 1, 10.0);
  if (found.empty()) return 1;
  navo::stream_inlet inlet(found.front());
  inlet.open_stream(10.0);
  std::printf("ready\n");
  std::fflush(stdout);
  // The test stops this process here, pushes, then lets it go on.
  std::vector<float> sample;
  std::uint64_t received = 0;
  double last = 0.0;
  bool caught_up = false;
  for (;;) {
    const double stamp = inlet.pull_sample(sample, caught_up ? 3.0 : 1.0);
    if (stamp == 0.0) {
      if (caught_up) break;
      if (received > 0) {
        std::printf("caught up\n");
        std::fflush(stdout);
        caught_up = true;
      }
      continue;
    }
    if (stamp <= last) return 3;  // out of order or twice
    last = stamp;
    ++received;
  }
  std::printf("received %llu lost %llu last %.0f\n", static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(inlet.lost_samples()), last);
  return 0;
}
