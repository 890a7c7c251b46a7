// What recording costs: the recorder's CPU and loss at 8 streams of 64 channels at 1 kHz
// plus a skeleton-like stream of 164 channels at 30 Hz, the write rate the recording file
// sustains, and the file size of an hour of the skeleton stream. Prints figures.
//
// The recorder's CPU is counted over its load window only, from the moment every stream
// has it as a consumer until the pushing stops (its start, finding the streams and closing
// the file are left out), as the median of three recordings with the smallest and largest.
//
// Usage: navo_recorder_bench [NAVO_COMMAND] [--quick]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "resident_memory.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

double load_seconds = 20.0;

// What one recording under load measured.
struct recorder_run {
  double cpu_percent = 0;  // of one core, over the load window
  long pushed = 0, recorded = 0, lost = 0;
  double megabytes = 0;
};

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

bool recorder_under_load(const std::string& navo_program, const fs::path& dir, int repetition,
                         recorder_run& run) {
  const std::string tag = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(repetition);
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
  const fs::path file = dir / ("load-" + std::to_string(repetition) + ".navo");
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
    return false;
  }
  for (auto& s : streams) s->outlet->wait_for_consumers(20.0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  const double cpu0 = navo_bench::process_cpu_seconds(pid), t0 = navo::local_clock();
  for (auto& s : streams) pushers.emplace_back(push_on_time, std::ref(*s), std::cref(stop));
  std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds));
  stop = true;
  for (auto& t : pushers) t.join();
  const double cpu = navo_bench::process_cpu_seconds(pid) - cpu0;
  const double window = navo::local_clock() - t0;
  int status = 0;
  ::waitpid(pid, &status, 0);

  long pushed = 0, recorded = 0, lost = 0;
  const recording::reader r(file.string());
  for (const auto& s : r.streams()) {
    recorded += s.sample_count;
    lost += s.lost;
  }
  for (const auto& s : streams) pushed += s->pushed.load();
  run = {100.0 * cpu / window, pushed, recorded, lost,
         static_cast<double>(fs::file_size(file)) / 1e6};
  return true;
}

// Median, smallest and largest of one figure over the runs, each with `decimals` decimals.
std::string spread_text(std::vector<double> v, int decimals) {
  std::sort(v.begin(), v.end());
  const auto one = [decimals](double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return std::string(buf);
  };
  std::string text = one(v[v.size() / 2]);
  if (v.size() > 1) text += " (" + one(v.front()) + " to " + one(v.back()) + ")";
  return text;
}

void recorder_figures(const std::string& navo_program, const fs::path& dir, int repetitions) {
  std::vector<double> cpu, pushed, recorded, missing, lost, megabytes;
  for (int r = 0; r < repetitions; ++r) {
    recorder_run run;
    if (!recorder_under_load(navo_program, dir, r, run)) return;
    cpu.push_back(run.cpu_percent);
    pushed.push_back(static_cast<double>(run.pushed));
    recorded.push_back(static_cast<double>(run.recorded));
    missing.push_back(static_cast<double>(run.pushed - run.recorded));
    lost.push_back(static_cast<double>(run.lost));
    megabytes.push_back(run.megabytes);
  }
  std::printf("recorder, 8 x 64 ch x 1 kHz + 164 ch x 30 Hz for %.0f s, median of %d "
              "(smallest to largest):\n", load_seconds, repetitions);
  std::printf("  CPU over the load window  %s %% of one core\n", spread_text(cpu, 2).c_str());
  std::printf("  samples pushed            %s\n", spread_text(pushed, 0).c_str());
  std::printf("  samples measured          %s (recorded in the file)\n",
              spread_text(recorded, 0).c_str());
  std::printf("  samples lost              %s missing, %s counted lost by the recorder\n",
              spread_text(missing, 0).c_str(), spread_text(lost, 0).c_str());
  std::printf("  file                      %s MB\n", spread_text(megabytes, 1).c_str());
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
    if (i % 2000 == 1999) w.commit();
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
      if (i % 8 == 7) w.commit();  // a batch every ~0.27 s, as the recorder does
    }
    w.close(1);
  }
  std::printf("skeleton stream (164 ch x 30 Hz): %.1f MB per hour\n",
              static_cast<double>(fs::file_size(file)) * 10 / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::string navo_program = (fs::path(self).parent_path().parent_path() / "bin" / "navo").string();
  int repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      repetitions = 1;
      load_seconds = 5.0;
    } else {
      navo_program = argv[i];
    }
  }
  char tmpl[] = "/tmp/navo-recorder-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  write_rate(dir, 64);
  write_rate(dir, 164);
  skeleton_hour(dir);
  recorder_figures(navo_program, dir, repetitions);
  fs::remove_all(dir);
  return 0;
}
