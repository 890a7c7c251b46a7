// Receives COUNT samples from stream NAME and checks them; exit 0 when all arrived intact.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <navo/navo.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: example_consumer NAME COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const std::vector<navo::stream_info> found = navo::find_streams("name", argv[1], 1, 30.0);
  if (found.empty()) {
    std::fprintf(stderr, "stream %s not found\n", argv[1]);
    return 1;
  }
  navo::stream_inlet inlet(found.front());
  std::printf("found %s from %s\n", found.front().name().c_str(),
              inlet.info(10.0).source_id().c_str());
  // Returns once every later push will reach this inlet, so a producer that waits for a consumer
  // loses no first samples.
  inlet.open_stream(10.0);
  std::vector<float> sample;
  for (int k = 0; k < count; ++k) {
    // 0.0 means 10 s passed with no sample; a stream that ended for good throws lost_error
    // instead.
    if (inlet.pull_sample(sample, 10.0) == 0.0) {
      std::fprintf(stderr, "sample %d did not come\n", k);
      return 1;
    }
    // Sample 3 must be {3, 1.5, -3}. Comparing whole vectors also rejects a stream whose channel
    // count is not three.
    if (sample != std::vector<float>{float(k), float(k) * 0.5f, -float(k)}) {
      std::fprintf(stderr, "sample %d is wrong\n", k);
      return 1;
    }
  }
  std::printf("received %d samples, lost %llu, clock offset %.6f s\n", count,
              static_cast<unsigned long long>(inlet.lost_samples()), inlet.time_correction(10.0));
  return 0;
}
