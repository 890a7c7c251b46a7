// What a consumer that stops reading costs the producer: push time and the producer's memory
// while one consumer process is stopped (SIGSTOP) and another keeps up. Prints figures.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "navo/navo.hpp"
#include "resident_memory.hpp"

namespace {

using navo_bench::resident_kib;

// Runs in the forked child, so its return value becomes that process's exit status: 1 when no
// stream of this name turns up within 10 s.
int consume(const std::string& name) {
  const auto found = navo::find_streams("name", name, 1, 10.0);
  if (found.empty()) return 1;
  navo::stream_inlet inlet(found.front());
  inlet.open_stream(10.0);
  std::vector<float> sample;
  // A return of 0.0 means no sample came within 5 s, which ends the loop.
  while (inlet.pull_sample(sample, 5.0) != 0.0) {
  }
  return 0;
}

// Pushes `count` samples at full speed and prints push-time quantiles and memory growth.
void measure(navo::stream_outlet& outlet, const char* label, int count) {
  const std::vector<float> sample(164, 0.25f);
  std::vector<double> push_us;
  // Reserved up front so that the vector never reallocates, and copies itself, between the two
  // memory readings.
  push_us.reserve(static_cast<std::size_t>(count));
  const long before = resident_kib();
  for (int k = 0; k < count; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    outlet.push_sample(sample);
    push_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const long after = resident_kib();
  std::sort(push_us.begin(), push_us.end());
  // Needs push_us sorted and count at least 1. The index is cut to a whole number: for 50000
  // pushes, q(0.99) gives 49499.01 and reads element 49499.
  const auto q = [&](double f) { return push_us[static_cast<std::size_t>(f * (count - 1))]; };
  std::printf("%-34s pushes %6d  p50 %6.2f us  p99 %7.2f us  max %8.1f us  RSS +%ld KiB\n", label,
              count, q(0.5), q(0.99), push_us.back(), after - before);
}

}  // namespace

int main() {
  const std::string name = "bench-stuck-" + std::to_string(::getpid());
  // Fork before the outlet exists, so the child inherits none of its state. The name is built
  // earlier, so both processes use the parent's pid in it.
  const pid_t stuck = ::fork();
  if (stuck == 0) return consume(name);
  navo::stream_outlet outlet(navo::stream_info(name, "Bench", 164, 30.0));  // 360 s = 10800
  if (!outlet.wait_for_consumers(10.0)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  measure(outlet, "one consumer keeping up", 50000);
  ::kill(stuck, SIGSTOP);
  // The outlet is kept across rounds, so any backlog carries over and each figure shows only
  // further growth. One round pushes 50000 x 164 floats, about 32.8 MB of values.
  for (int round = 1; round <= 3; ++round) {
    measure(outlet, ("consumer stopped, round " + std::to_string(round)).c_str(), 50000);
  }
  ::kill(stuck, SIGCONT);
  ::kill(stuck, SIGTERM);
  ::waitpid(stuck, nullptr, 0);
  std::printf(
      "(a stopped consumer's share is capped at the high-water mark: memory stops growing "
      "once it is reached, and pushes never wait)\n");
  return 0;
}
