// What recording costs: the recorder's CPU (by thread), threads and loss at 8 and at 40
// streams of 64 channels at 1 kHz in chunks of 10 plus a skeleton-like stream of 164
// channels at 30 Hz, the write rate the recording file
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

// Pushes each stream's samples on time, in chunks of `chunk` (as an amplifier's driver
// hands them over), stamped one sample period apart.
void push_on_time(load_stream& s, int chunk, const std::atomic<bool>& stop) {
  std::vector<std::vector<float>> samples(static_cast<std::size_t>(chunk),
                                          std::vector<float>(static_cast<std::size_t>(s.channels), 0.5f));
  const double start = navo::local_clock();
  long n = 0;
  while (!stop.load()) {
    const long due = static_cast<long>((navo::local_clock() - start) * s.rate);
    while (n + chunk <= due) {
      for (int k = 0; k < chunk; ++k) samples[static_cast<std::size_t>(k)][0] = static_cast<float>(n + k);
      s.outlet->push_chunk(samples, start + static_cast<double>(n + chunk - 1) / s.rate);
      n += chunk;
    }
    s.pushed.store(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// CPU seconds of each of a process's threads, summed by thread name, and the thread count.
struct thread_use {
  std::vector<std::pair<std::string, double>> by_name;
  int threads = 0;
};

thread_use threads_of(pid_t pid) {
  thread_use use;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
    if (f == nullptr) continue;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) continue;
    const std::string text = line;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    // Fields after the name: state is the 3rd field; utime and stime the 14th and 15th.
    unsigned long utime = 0, stime = 0;
    std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    ++use.threads;
    const double cpu = static_cast<double>(utime + stime) / tick;
    bool merged = false;
    for (auto& [n, c] : use.by_name) {
      if (n == name) {
        c += cpu;
        merged = true;
      }
    }
    if (!merged) use.by_name.emplace_back(name, cpu);
  }
  return use;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The recorder (`navo record`, a process of its own) on `fast` streams of 64 channels at
// 1 kHz pushed in chunks of 10 plus one skeleton-like stream of 164 channels at 30 Hz.
void recorder_under_load(const std::string& navo_program, const fs::path& dir, int fast) {
  const std::string tag = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(fast);
  std::vector<std::unique_ptr<load_stream>> streams;
  for (int i = 0; i <= fast; ++i) {
    auto s = std::make_unique<load_stream>();
    const bool skeleton = i == fast;
    s->channels = skeleton ? 164 : 64;
    s->rate = skeleton ? 30.0 : 1000.0;
    s->outlet = std::make_unique<navo::stream_outlet>(
        navo::stream_info(tag + "-" + std::to_string(i), tag, s->channels, s->rate,
                          navo::channel_format_t::float32, tag + "-src-" + std::to_string(i)));
    streams.push_back(std::move(s));
  }
  const fs::path file = dir / ("load-" + std::to_string(fast) + ".navo");
  const double wall = load_seconds + 6;
  std::string duration = std::to_string(wall);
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
  for (auto& s : streams) {
    pushers.emplace_back(push_on_time, std::ref(*s), s->rate > 100 ? 10 : 1, std::cref(stop));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds));
  const thread_use use = threads_of(pid);  // while it still runs
  stop = true;
  for (auto& t : pushers) t.join();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double cpu = cpu_seconds(usage);

  long pushed = 0, recorded = 0, lost = 0;
  const recording::reader r(file.string());
  for (const auto& s : r.streams()) {
    recorded += s.sample_count;
    lost += s.lost;
  }
  for (const auto& s : streams) pushed += s->pushed.load();
  std::printf("recorder, %d x 64 ch x 1 kHz (chunks of 10) + 164 ch x 30 Hz for %.0f s:\n", fast, load_seconds);
  std::printf("  CPU                 %.3f s in %.0f s of recording = %.1f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
  std::printf("  threads             %d; CPU by thread, over the first %.0f s:\n", use.threads, load_seconds);
  for (const auto& [name, c] : use.by_name) {
    std::printf("    %-16s  %.3f s = %.1f%% of one core\n", name.c_str(), c, 100.0 * c / load_seconds);
  }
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
  recorder_under_load(navo_program, dir, 8);
  recorder_under_load(navo_program, dir, 40);
  fs::remove_all(dir);
  return 0;
}
