// What recording costs: the recorder's CPU and loss at 8 streams of 64 channels at 1 kHz
// plus a skeleton-like stream of 164 channels at 30 Hz, the write rate the recording file
// sustains, and the file size of an hour of the skeleton stream. Prints figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "navo/navo.hpp"
#include "recording/reader.hpp"
#include "recording/writer.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr double load_seconds = 20.0;

struct load_stream {
  std::unique_ptr<navo::stream_outlet> outlet;
  int channels;
  double rate;
  std::atomic<long> pushed{0};
};

// Pushes each stream's samples on time (in small bursts, as an amplifier's driver does).
void push_on_time(load_stream& s, const std::atomic<bool>& stop) {
  std::vector<float> sample(static_cast<std::size_t>(s.channels), 0.5f);
  const double start = navo::local_clock();
  long n = 0;
  while (!stop.load()) {
    const long due = static_cast<long>((navo::local_clock() - start) * s.rate);
    for (; n < due; ++n) {
      sample[0] = static_cast<float>(n);
      s.outlet->push_sample(sample);
    }
    s.pushed.store(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void recorder_under_load(const std::string& navo_program, const fs::path& dir) {
  const std::string tag = "bench-" + std::to_string(::getpid());
  std::vector<std::unique_ptr<load_stream>> streams;
  for (int i = 0; i < 9; ++i) {
    auto s = std::make_unique<load_stream>();
    const bool skeleton = i == 8;
    s->channels = skeleton ? 164 : 64;
    s->rate = skeleton ? 30.0 : 1000.0;
    s->outlet = std::make_unique<navo::stream_outlet>(
        navo::stream_info(tag + "-" + std::to_string(i), tag, s->channels, s->rate,
                          navo::channel_format_t::float32, tag + "-src-" + std::to_string(i)));
    streams.push_back(std::move(s));
  }
  const fs::path file = dir / "load.navo";
  std::string duration = std::to_string(load_seconds + 6);
  std::vector<std::string> argv = {navo_program, "record", file.string(), "--type", tag, "--duration", duration};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::printf("recorder: cannot start %s\n", navo_program.c_str());
    return;
  }
  for (auto& s : streams) s->outlet->wait_for_consumers(20.0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (auto& s : streams) pushers.emplace_back(push_on_time, std::ref(*s), std::cref(stop));
  std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds));
  stop = true;
  for (auto& t : pushers) t.join();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

  long pushed = 0, recorded = 0, lost = 0;
  const recording::reader r(file.string());
  for (const auto& s : r.streams()) {
    recorded += s.sample_count;
    lost += s.lost;
  }
  for (const auto& s : streams) pushed += s->pushed.load();
  const double wall = load_seconds + 6;
  std::printf("recorder, 8 x 64 ch x 1 kHz + 164 ch x 30 Hz for %.0f s:\n", load_seconds);
  std::printf("  CPU                 %.3f s in %.0f s of recording = %.1f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
  std::printf("  samples pushed      %ld\n  samples recorded    %ld (%ld missing, %ld counted lost)\n",
              pushed, recorded, pushed - recorded, lost);
  std::printf("  file                %.1f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);
}

// Samples a second the writer alone takes, committing every 2000 samples.
void write_rate(const fs::path& dir, int channels) {
  const fs::path file = dir / ("rate-" + std::to_string(channels) + ".navo");
  recording::writer w(file, true, {"bench", "0", "bench", 0});
  const auto id = w.add_stream({"s", "T", channels, 1000, "float32", "", "u", "h", "<info/>"});
  std::vector<float> v(static_cast<std::size_t>(channels), 0.25f);
  const long n = 200000;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    w.add_sample(id, i, static_cast<double>(i) / 1000, v.data(), v.size() * 4);
    if (i % 2000 == 1999) w.commit(0.0);
  }
  w.close(1);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("writer, %d float channels: %.0f samples/s sustained (%ld in %.2f s)\n", channels,
              static_cast<double>(n) / s, n, s);
}

// The file size of an hour of the skeleton stream: six minutes written, times ten.
void skeleton_hour(const fs::path& dir) {
  const fs::path file = dir / "skeleton.navo";
  {
    recording::writer w(file, true, {"bench", "0", "bench", 0});
    const auto id = w.add_stream({"Orvessa0", "Mocap", 164, 30, "float32", "", "u", "h", "<info/>"});
    std::vector<float> v(164);
    for (long i = 0; i < 30L * 360; ++i) {
      for (std::size_t c = 0; c < v.size(); ++c) v[c] = static_cast<float>(i) * 0.001f + static_cast<float>(c);
      w.add_sample(id, i, static_cast<double>(i) / 30, v.data(), v.size() * 4);
      if (i % 8 == 7) w.commit(0.0);  // a batch every ~0.27 s, as the recorder does
    }
    w.close(1);
  }
  std::printf("skeleton stream (164 ch x 30 Hz): %.1f MB per hour\n",
              static_cast<double>(fs::file_size(file)) * 10 / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string navo_program = argc > 1 ? argv[1] : (fs::path(self).parent_path().parent_path() / "bin" / "navo").string();
  char tmpl[] = "/tmp/navo-recorder-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  write_rate(dir, 64);
  write_rate(dir, 164);
  skeleton_hour(dir);
  recorder_under_load(navo_program, dir);
  fs::remove_all(dir);
  return 0;
}
