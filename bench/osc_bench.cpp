// What `navo osc --to` adds: latency from push to an OSC receiver's socket, beside a navo
// inlet's push to pull in the same run, and the bridge's CPU, for a 164-channel skeleton
// stream with two people at 30 Hz and at 1 kHz. Prints figures.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "navo/navo.hpp"
#include "osc_time.hpp"
#include "sensor/joints.hpp"

// Measures one stream along two paths at once: through the bridge, run as a child process, to a
// UDP socket, and through an inlet in this process. bridge_at carries out a whole run for one
// rate, from setup and warm-up through the timed push loop to teardown and figures. Its two reader
// threads append latencies to vectors that share one mutex, and an atomic flag ends them. The
// socket is bound before the child starts, because the child is given its port, and the readers
// are joined before the socket closes.
extern char** environ;
namespace fs = std::filesystem;

namespace {

navo::stream_info skeleton_info(const std::string& name, double rate) {
  navo::stream_info info(name, "Mocap", 164, rate, navo::channel_format_t::float32, name + "-src");
  auto channels = info.desc().append_child("channels");
  // Each person takes 82 channels: four per joint, 80 with 20 joints, then the tracking id and the
  // quality flags. bridge_at fills its sample by the same layout, so the two must change together.
  for (int b = 0; b < 2; ++b) {
    for (const char* j : orvessa::sensor::joint_names) {
      for (const char* type : {"PositionX", "PositionY", "PositionZ", "Confidence"}) {
        channels.append_child("channel")
            .append_child_value("marker", j)
            .append_child_value("type", type);
      }
    }
    channels.append_child("channel").append_child_value("type", "TrackingId");
    channels.append_child("channel").append_child_value("label",
                                                        "SkeletonQualityFlags" + std::to_string(b));
  }
  return info;
}

// Returns the process's user and system CPU in seconds, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may itself hold spaces or parentheses, so fields are counted only from
  // the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::vector<std::string> fields;
  std::string field;
  // Starts past the parenthesis and the space; running to i == size flushes the last field, which
  // no space follows.
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return 0.0;
  // The counts are clock ticks: at 100 ticks per second, 150 user and 50 system ticks give 2.0 s.
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes its own copy to sort, and rounds the rank down: with 300 values, p = 0.99 gives 296.01, so
// index 296.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Reads four bytes in network order; widening to unsigned first keeps the shift by 24 out of a
// signed int's sign bit.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void bridge_at(const std::string& navo_program, double rate, double seconds) {
  const std::string name =
      "osc-bench-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(rate));
  navo::stream_outlet outlet(skeleton_info(name, rate));

  // The OSC receiver: a UDP socket on loopback with room for a second of bundles.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so bind lets the kernel choose a free one and getsockname writes it back
  // here.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_size = sizeof at;
  ::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &at_size);
  const int big = 8 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const std::string port = std::to_string(ntohs(at.sin_port));

  std::vector<std::string> argv = {navo_program, "osc", "--uid", outlet.info().uid(), "--to", port};
  std::vector<char*> args;
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::printf("osc: cannot start %s\n", navo_program.c_str());
    return;
  }

  // The baseline: a navo inlet of the same stream, in this process.
  navo::stream_inlet inlet(navo::find_streams("uid", outlet.info().uid(), 1, 10.0).at(0));
  inlet.open_stream(10.0);
  outlet.wait_for_consumers(20.0, 2);

  std::vector<float> sample(164, 0.0f);
  for (int b = 0; b < 2; ++b) {
    // Index 82 * b + c walks one person's joint values, from 0.25 up to 1.04 at c = 79. The ids
    // land at 80 and 162 as 7 and 8, and the flags at 81 and 163 stay zero.
    for (int c = 0; c < 80; ++c) sample[82 * b + c] = 0.25f + static_cast<float>(c) * 0.01f;
    sample[82 * b + 80] = static_cast<float>(7 + b);
  }
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<double> osc_latency;
  std::vector<double> inlet_latency;
  std::atomic<long> bundles{0};
  std::thread osc_reader([&] {
    std::vector<unsigned char> buffer(65536);
    pollfd p{receiver, POLLIN, 0};
    while (!stop) {
      // The timeout lets the thread notice stop even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
      // Read before decoding and locking, so neither counts as latency.
      const double now = navo::local_clock();
      // A bundle opens with an 8-byte marker and an 8-byte time tag; this also drops a failed
      // recv, which returns -1.
      if (n < 16) continue;
      const navo_cli::osc_time_tag tag{be32(&buffer[8]), be32(&buffer[12])};
      // Brings the wall-clock tag back to the local clock, so that the subtraction below compares
      // like with like.
      const double captured = navo_cli::local_seconds_of(tag, navo_cli::wall_minus_local_ns());
      std::lock_guard<std::mutex> lock(m);
      osc_latency.push_back(now - captured);
      ++bundles;
    }
  });
  std::thread inlet_reader([&] {
    std::vector<float> s;
    while (!stop) {
      const double stamp = inlet.pull_sample(s, 0.1);
      if (stamp == 0.0) continue;
      const double now = navo::local_clock();
      std::lock_guard<std::mutex> lock(m);
      inlet_latency.push_back(now - stamp);
    }
  });
  // Until the bridge sends (it first estimates the clock offset), then from a clean slate.
  while (bundles.load() == 0) {
    outlet.push_sample(sample, navo::local_clock());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lets warm-up samples still in flight arrive before the clearing, or they would count in the
  // figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(m);
    osc_latency.clear();
    inlet_latency.clear();
    bundles = 0;
  }
  const double cpu_before = cpu_seconds(pid);
  const double start = navo::local_clock();
  long pushed = 0;
  while (navo::local_clock() - start < seconds) {
    // The count due comes from elapsed time, so a late wake-up is made good: waking 3 ms late at 1
    // kHz pushes about three samples at once. Each gets its own stamp at the push, which keeps
    // that delay out of the latencies.
    const long due = static_cast<long>((navo::local_clock() - start) * rate);
    for (; pushed < due; ++pushed) outlet.push_sample(sample, navo::local_clock());
    std::this_thread::sleep_for(std::chrono::microseconds(rate > 100 ? 200 : 2000));
  }
  const double wall = navo::local_clock() - start;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read after the pause, so work on the last samples is included, and before the child is reaped,
  // when its /proc entry disappears.
  const double cpu = cpu_seconds(pid) - cpu_before;
  stop = true;
  osc_reader.join();
  inlet_reader.join();
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  ::close(receiver);

  std::lock_guard<std::mutex> lock(m);
  std::printf("osc bridge, 164 ch skeleton (2 people) at %.0f Hz for %.0f s:\n", rate, seconds);
  std::printf("  bundles received        %ld of %ld samples pushed\n", bundles.load(), pushed);
  std::printf("  push to OSC receiver    median %.0f us, p99 %.0f us\n",
              1e6 * percentile(osc_latency, 0.5), 1e6 * percentile(osc_latency, 0.99));
  std::printf(
      "  push to navo inlet      median %.0f us, p99 %.0f us (the same samples, in this process)\n",
      1e6 * percentile(inlet_latency, 0.5), 1e6 * percentile(inlet_latency, 0.99));
  // This is the difference of the two medians, not the median of per-sample differences.
  std::printf("  added by the bridge     median %.0f us\n",
              1e6 * (percentile(osc_latency, 0.5) - percentile(inlet_latency, 0.5)));
  std::printf("  bridge CPU              %.3f s in %.1f s = %.1f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  // Without an argument, the program is looked for beside this one's directory: build/bench/x
  // leads to build/bin/navo.
  const std::string navo_program =
      argc > 1 ? argv[1] : (fs::path(self).parent_path().parent_path() / "bin" / "navo").string();
  bridge_at(navo_program, 30.0, 10.0);
  bridge_at(navo_program, 1000.0, 5.0);
  return 0;
}
