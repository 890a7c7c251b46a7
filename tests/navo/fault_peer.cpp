// A producer or consumer in a process of its own, for tests that stop, kill or cut it off.
//
//   navo_fault_peer publish NAME SOURCE RATE TAG COUNT WAIT
//       open an outlet of 2 channels at RATE Hz with that source id, print "ready"; with
//       WAIT 1 wait for a consumer first and print "consumer"; push samples {TAG, k} for k = 0, 1,
//       ... at RATE until COUNT were pushed (COUNT 0: until stdin closes), print "pushed N", and
//       stay until stdin closes
//   navo_fault_peer receive NAME COUNT TIMEOUT
//       find NAME, pull COUNT samples, each within TIMEOUT seconds, checking they come in
//       order; print "received N lost L"
//   navo_fault_peer clock NAME COUNT
//       find NAME and print each of the first COUNT time-correction estimates as it is
//       refreshed: "estimate CORRECTION ROUND_TRIP UNCERTAINTY", in seconds
//   navo_fault_peer watch NAME
//       find NAME, print "receiving" at its first sample, pull until the inlet says the
//       stream ended and print "ended S", S the seconds since the last sample arrived

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "navo/navo.hpp"

namespace {

bool stdin_closed(int wait_ms) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return ::poll(&in, 1, wait_ms) > 0;
}

int publish(const std::string& name, const std::string& source, double rate, float tag, long count,
            bool wait) {
  navo::stream_outlet outlet(
      navo::stream_info(name, "Test", 2, rate, navo::channel_format_t::float32, source));
  std::printf("ready\n");
  std::fflush(stdout);
  if (wait) {
    if (!outlet.wait_for_consumers(20.0)) return 1;
    std::printf("consumer\n");
    std::fflush(stdout);
  }
  const auto spacing = std::chrono::duration<double>(1.0 / rate);
  auto next = std::chrono::steady_clock::now();
  long pushed = 0;
  bool closed = false;
  while (count == 0 || pushed < count) {
    outlet.push_sample(std::vector<float>{tag, float(pushed)});
    ++pushed;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (stdin_closed(left.count() > 0 ? static_cast<int>(left.count()) : 0)) {
      closed = true;
      break;
    }
  }
  std::printf("pushed %ld\n", pushed);
  std::fflush(stdout);
  if (!closed) (void)stdin_closed(120000);
  return 0;
}

int receive(const std::string& name, long count, double timeout) {
  const auto found = navo::find_streams("name", name, 1, 10.0);
  if (found.empty()) return 1;
  navo::stream_inlet inlet(found.front());
  inlet.open_stream(10.0);
  std::vector<float> sample;
  long received = 0;
  float last = -1.0f;
  while (received < count) {
    if (inlet.pull_sample(sample, timeout) == 0.0) break;
    if (sample[1] <= last) return 3;  // out of order or twice
    last = sample[1];
    ++received;
  }
  std::printf("received %ld lost %llu\n", received,
              static_cast<unsigned long long>(inlet.lost_samples()));
  // Out before the inlet closes, so a test tells a hang while closing from one while pulling.
  std::fflush(stdout);
  return 0;
}

int estimates(const std::string& name, long count) {
  const auto found = navo::find_streams("name", name, 1, 10.0);
  if (found.empty()) return 1;
  navo::stream_inlet inlet(found.front());
  double seen = -1.0;
  for (long printed = 0; printed < count;) {
    const navo::time_estimate e = inlet.time_correction_estimate(30.0);
    if (e.measured_at != seen) {
      seen = e.measured_at;
      std::printf("estimate %.9f %.9f %.9f\n", e.correction, e.round_trip, e.uncertainty);
      std::fflush(stdout);
      ++printed;
    } else {
      (void)stdin_closed(50);
    }
  }
  return 0;
}

int watch(const std::string& name) {
  const auto found = navo::find_streams("name", name, 1, 10.0);
  if (found.empty()) return 1;
  navo::stream_inlet inlet(found.front());
  std::vector<float> sample;
  std::optional<double> last;
  while (!inlet.ended()) {
    if (inlet.pull_sample(sample, 0.05) == 0.0) continue;
    if (!last) {
      std::printf("receiving\n");
      std::fflush(stdout);
    }
    last = navo::local_clock();
  }
  std::printf("ended %.3f\n", last ? navo::local_clock() - *last : -1.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 7 && args[0] == "publish") {
      return publish(args[1], args[2], std::stod(args[3]), std::stof(args[4]), std::stol(args[5]),
                     args[6] == "1");
    }
    if (args.size() == 4 && args[0] == "receive") {
      return receive(args[1], std::stol(args[2]), std::stod(args[3]));
    }
    if (args.size() == 3 && args[0] == "clock") return estimates(args[1], std::stol(args[2]));
    if (args.size() == 2 && args[0] == "watch") return watch(args[1]);
    std::fprintf(stderr,
                 "usage: navo_fault_peer publish NAME SOURCE RATE TAG COUNT WAIT\n"
                 "       navo_fault_peer receive NAME COUNT TIMEOUT\n"
                 "       navo_fault_peer clock NAME COUNT\n"
                 "       navo_fault_peer watch NAME\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "navo_fault_peer: %s\n", e.what());
    return 1;
  }
}
