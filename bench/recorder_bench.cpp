// What recording costs: the recorder's CPU (by thread), threads and loss at 8 and at 40
// streams of 64 channels at 1 kHz in chunks of 10 plus a skeleton-like stream of 164
// channels at 30 Hz, the write rate the recording file sustains, the file size of an hour of
// the skeleton stream, what `navo play` of many streams holds, and the lab on a network.
// Prints figures.
//
// The recorder's CPU under load is counted over its load window only, from the moment every
// stream has it as a consumer until the pushing stops (its start, finding the streams and
// closing the file left out), as the median of three recordings with the smallest and
// largest; --quick records once, for 5 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosts.hpp"
#include "lab_network.hpp"
#include "navo/navo.hpp"
#include "recorder/recorder.hpp"
#include "recording/reader.hpp"
#include "recording/values.hpp"
#include "recording/writer.hpp"
#include "resident_memory.hpp"

// Runs three measurements one after another in a temporary directory and prints each as it
// finishes. Two drive the writer directly in this process, one for speed and one for file size.
// The third starts the navo program as a child, feeds it from one thread per outlet, then opens
// the file it left and compares the counts. That one depends on order: the pushers start after the
// wait for consumers, and the file is read after the child has exited.
extern char** environ;
namespace fs = std::filesystem;

namespace {

double load_seconds = 20.0;

// Held through unique_ptr because the atomic member makes it immovable, and because the pusher
// threads keep references to it while they run.
struct load_stream {
  std::unique_ptr<navo::stream_outlet> outlet;
  int channels;
  double rate;
  std::atomic<long> pushed{0};
};

// Pushes each stream's samples on time, in chunks of `chunk` (as an amplifier's driver
// hands them over), stamped one sample period apart.
void push_on_time(load_stream& s, int chunk, const std::atomic<bool>& stop) {
  std::vector<std::vector<float>> samples(
      static_cast<std::size_t>(chunk),
      std::vector<float>(static_cast<std::size_t>(s.channels), 0.5f));
  const double start = navo::local_clock();
  long n = 0;
  while (!stop.load()) {
    const long due = static_cast<long>((navo::local_clock() - start) * s.rate);
    while (n + chunk <= due) {
      for (int k = 0; k < chunk; ++k)
        samples[static_cast<std::size_t>(k)][0] = static_cast<float>(n + k);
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
    std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &utime, &stime);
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

// What one recording under load measured; CPU over the load window.
struct recording_run {
  double cpu = 0, window = 0;
  thread_use by_thread;  // CPU in the window, by thread name
  long pushed = 0, recorded = 0, lost = 0;
  double megabytes = 0;
};

// The recorder (a process of its own, the library `navo record` runs) on `fast` streams of
// 64 channels at 1 kHz pushed in chunks of 10 plus one skeleton-like stream of 164 channels
// at 30 Hz.
bool record_under_load(const std::string& self_program, const fs::path& dir, int fast,
                       int repetition, recording_run& run) {
  const std::string tag = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(fast) + "-" +
                          std::to_string(repetition);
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
  const fs::path file =
      dir / ("load-" + std::to_string(fast) + "-" + std::to_string(repetition) + ".navo");
  std::string duration = std::to_string(load_seconds + 6);
  std::vector<std::string> argv = {self_program, "record", file.string(), duration, tag};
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
    std::printf("recorder: cannot start %s\n", self_program.c_str());
    return false;
  }
  for (auto& s : streams) s->outlet->wait_for_consumers(20.0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  const thread_use before = threads_of(pid);
  const double cpu0 = navo_bench::process_cpu_seconds(pid), t0 = navo::local_clock();
  for (auto& s : streams) {
    pushers.emplace_back(push_on_time, std::ref(*s), s->rate > 100 ? 10 : 1, std::cref(stop));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds));
  stop = true;
  for (auto& t : pushers) t.join();
  run.cpu = navo_bench::process_cpu_seconds(pid) - cpu0;
  run.window = navo::local_clock() - t0;
  run.by_thread = threads_of(pid);  // while it still runs
  for (auto& [name, c] : run.by_thread.by_name) {
    for (const auto& [was, c0] : before.by_name) {
      if (was == name) c -= c0;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);

  const recording::reader r(file.string());
  for (const auto& s : r.streams()) {
    run.recorded += s.sample_count;
    run.lost += s.lost;
  }
  for (const auto& s : streams) run.pushed += s->pushed.load();
  run.megabytes = static_cast<double>(fs::file_size(file)) / 1e6;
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

void recorder_under_load(const std::string& self_program, const fs::path& dir, int fast,
                         int repetitions) {
  std::vector<recording_run> runs;
  for (int r = 0; r < repetitions; ++r) {
    recording_run run;
    if (!record_under_load(self_program, dir, fast, r, run)) return;
    runs.push_back(run);
  }
  const auto figure = [&runs](auto of) {
    std::vector<double> v;
    for (const auto& run : runs) v.push_back(static_cast<double>(of(run)));
    return v;
  };
  std::printf(
      "recorder, %d x 64 ch x 1 kHz (chunks of 10) + 164 ch x 30 Hz for %.0f s, median "
      "of %d (smallest to largest):\n",
      fast, load_seconds, repetitions);
  std::printf(
      "  CPU over the load window  %s %% of one core\n",
      spread_text(figure([](const recording_run& r) { return 100.0 * r.cpu / r.window; }), 2)
          .c_str());
  std::printf(
      "  threads                   %d; CPU by thread over the window of the first recording:\n",
      runs.front().by_thread.threads);
  for (const auto& [name, c] : runs.front().by_thread.by_name) {
    std::printf("    %-16s  %.3f s = %.1f%% of one core\n", name.c_str(), c,
                100.0 * c / runs.front().window);
  }
  std::printf("  samples pushed            %s\n",
              spread_text(figure([](const recording_run& r) { return r.pushed; }), 0).c_str());
  std::printf("  samples measured          %s (recorded in the file)\n",
              spread_text(figure([](const recording_run& r) { return r.recorded; }), 0).c_str());
  std::printf(
      "  samples lost              %s missing, %s counted lost by the recorder\n",
      spread_text(figure([](const recording_run& r) { return r.pushed - r.recorded; }), 0).c_str(),
      spread_text(figure([](const recording_run& r) { return r.lost; }), 0).c_str());
  std::printf("  file                      %s MB\n",
              spread_text(figure([](const recording_run& r) { return r.megabytes; }), 1).c_str());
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
    const auto id =
        w.add_stream({"Orvessa0", "Mocap", 164, 30, "float32", "", "u", "h", "<info/>"});
    std::vector<float> v(164);
    for (long i = 0; i < 30L * 360; ++i) {
      for (std::size_t c = 0; c < v.size(); ++c)
        v[c] = static_cast<float>(i) * 0.001f + static_cast<float>(c);
      w.add_sample(id, i, static_cast<double>(i) / 30, v.data(), v.size() * 4);
      if (i % 8 == 7) w.commit(0.0);  // a batch every ~0.27 s, as the recorder does
    }
    w.close(1);
  }
  std::printf("skeleton stream (164 ch x 30 Hz): %.1f MB per hour\n",
              static_cast<double>(fs::file_size(file)) * 10 / 1e6);
}

// What `navo play` holds while it plays a recording of many streams with large declarations:
// its peak resident memory after a few seconds of 500 streams whose declarations hold 64 KiB
// of description each.
void play_of_many_streams(const std::string& navo_program, const fs::path& dir) {
  constexpr int streams = 500;
  const fs::path file = dir / "many.navo";
  {
    recording::writer w(file, true, {"bench", "1", "bench", 0});
    const std::string description(64 * 1024, 'd');
    std::vector<float> sample(8, 1.0f);
    for (int i = 0; i < streams; ++i) {
      const std::string name = "play-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i);
      const std::string xml =
          "<?xml version=\"1.0\"?><info><name>" + name +
          "</name><type>Bench</type>"
          "<channel_count>8</channel_count><nominal_srate>10</nominal_srate>"
          "<channel_format>float32</channel_format><source_id></source_id><version>102</version>"
          "<created_at>1</created_at><uid>u" +
          std::to_string(i) +
          "</uid><hostname>h</hostname>"
          "<desc><note>" +
          description + "</note></desc></info>";
      const auto id = w.add_stream({name, "Bench", 8, 10, "float32", "", "u", "h", xml});
      for (int k = 0; k < 200; ++k) w.add_sample(id, k, k / 10.0, sample.data(), sample.size() * 4);
    }
    w.close(1);
  }
  const std::vector<std::string> argv = {navo_program, "play", file.string(), "--loop"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::printf("play: cannot start %s\n", navo_program.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long peak_kib = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmHWM:") status >> peak_kib;
    status.ignore(1 << 12, '\n');
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::printf(
      "play of %d streams with 64 KiB declarations: peak resident memory %.1f MiB after 5 s\n",
      streams, static_cast<double>(peak_kib) / 1024.0);
}

}  // namespace

// ---- the lab on a network ------------------------------------------------------------

std::string slurp(const fs::path& p) {
  std::string text;
  if (std::FILE* f = std::fopen(p.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// `self record FILE SECONDS TYPE...`: the recorder (the library `navo record` runs) for the
// streams of those types, its lines on standard error; exits 1 when incomplete.
int record_mode(int argc, char** argv) {
  recorder::options how;
  how.path = argv[2];
  const double seconds = std::stod(argv[3]);
  for (int i = 4; i < argc; ++i) how.filter.types.emplace_back(argv[i]);
  how.overwrite = true;
  how.command_line = "navo_recorder_bench record";
  how.on_message = [](const std::string& line) { std::cerr << "recorder: " << line << std::endl; };
  recorder::session rec(std::move(how));
  rec.start();
  while (rec.elapsed() < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool complete = rec.stop();
  for (const auto& p : rec.problems()) std::cerr << "recorder: " << p << std::endl;
  return complete ? 0 : 1;
}

bool stdin_closed(int wait_ms) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, wait_ms) <= 0) return false;
  char c;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

// `self produce TAG COUNT SECONDS`: COUNT streams "TAG-k" of type LabEEG, 64 channels at
// 1 kHz in chunks of 10, channel 0 counting samples from 0; prints "ready", pushes for
// SECONDS (or until stdin closes), then prints "pushed TAG-k N" for each and ends.
int produce_mode(char** argv) {
  const std::string tag = argv[2];
  const int count = std::stoi(argv[3]);
  const double seconds = std::stod(argv[4]);
  std::vector<std::unique_ptr<load_stream>> streams;
  for (int k = 0; k < count; ++k) {
    auto s = std::make_unique<load_stream>();
    s->channels = 64;
    s->rate = 1000.0;
    const std::string name = tag + "-" + std::to_string(k);
    s->outlet = std::make_unique<navo::stream_outlet>(
        navo::stream_info(name, "LabEEG", 64, 1000.0, navo::channel_format_t::float32, name));
    streams.push_back(std::move(s));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (auto& s : streams) pushers.emplace_back(push_on_time, std::ref(*s), 10, std::cref(stop));
  const double until = navo::local_clock() + seconds;
  while (navo::local_clock() < until && !stdin_closed(100)) {
  }
  stop = true;
  for (auto& t : pushers) t.join();
  for (int k = 0; k < count; ++k) {
    std::printf("pushed %s-%d %ld\n", tag.c_str(), k,
                streams[static_cast<std::size_t>(k)]->pushed.load());
  }
  std::fflush(stdout);
  return 0;
}

// Eight hosts with 4 streams of 64 channels at 1 kHz and one Orvessa on the simulator each,
// a recorder on a ninth recording all 40 for `seconds` in network scope; the producer of one
// host is killed and restarted a third of the way in.
// Returns 0 when every stream was recorded whole with its clock offsets, 1 when not, 77 when
// the machine does not allow the namespaces.
int lab_on_a_network(const std::string& self, const std::string& orvessa, const fs::path& dir,
                     int producer_hosts, double seconds) {
  navo_bench::lab_network lab(producer_hosts + 1, 217);
  if (!lab.ready()) {
    std::printf("lab on a network: skipped (%s)\n", lab.error().c_str());
    return 77;
  }
  const bool with_orvessa = fs::exists(orvessa);
  const fs::path file = dir / "lab.navo";
  const double record_seconds = seconds + 8;
  std::vector<std::string> rec_args =
      lab.in(producer_hosts,
             {self, "record", file.string(), std::to_string(record_seconds), "LabEEG", "Mocap"});
  std::vector<char*> args;
  for (auto& a : rec_args) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t rec_pid = -1;
  const fs::path rec_log = dir / "lab-recorder.err";
  posix_spawn_file_actions_t log;
  posix_spawn_file_actions_init(&log);
  posix_spawn_file_actions_addopen(&log, 2, rec_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::posix_spawnp(&rec_pid, args[0], &log, nullptr, args.data(), environ) != 0) {
    std::printf("lab on a network: cannot start the recorder\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&log);

  const auto producer = [&](int host, double for_seconds) {
    return std::make_unique<navo_test::child_process>(
        lab.in(host,
               {self, "produce", "lab" + std::to_string(host), "4", std::to_string(for_seconds)}),
        navo_test::until_stdin_closes());
  };
  std::vector<std::unique_ptr<navo_test::child_process>> producers, cameras;
  for (int h = 0; h < producer_hosts; ++h) {
    producers.push_back(producer(h, seconds));
    if (with_orvessa) {
      auto args_o = lab.in(h, {"ORVESSA_SIM_ID=lab" + std::to_string(h), orvessa});
      cameras.push_back(
          std::make_unique<navo_test::child_process>(args_o, navo_test::until_stdin_closes()));
    }
  }
  for (auto& p : producers) p->read_line(std::chrono::seconds(20));
  const double started = navo::local_clock();
  // One host's producer dies a third of the way in and is back two seconds later.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
  producers[0]->signal(SIGKILL);
  producers[0]->wait();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  producers[0] = producer(0, seconds - (navo::local_clock() - started));
  producers[0]->read_line(std::chrono::seconds(20));

  std::map<std::string, long> pushed;  // by stream; host 0's: its second run
  for (auto& p : producers) {
    for (const auto& line :
         p->lines(std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30000))) {
      char name[64];
      long n = 0;
      if (std::sscanf(line.c_str(), "pushed %63s %ld", name, &n) == 2) pushed[name] = n;
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(rec_pid, &status, 0, &usage);
  for (auto& c : cameras) c->signal(SIGINT);
  for (auto& c : cameras) c->wait();
  const double cpu = cpu_seconds(usage);

  long eeg_recorded = 0, eeg_expected = 0, eeg_lost = 0, mocap = 0, mocap_lost = 0;
  int without_offsets = 0, eeg_streams = 0, mocap_streams = 0, broken = 0;
  std::string restarted_text = "not seen";
  const recording::reader r(file.string());
  for (const auto& st : r.streams()) {
    if (r.clock_offsets(st.id).empty()) ++without_offsets;
    if (st.type == "Mocap") {
      ++mocap_streams;
      mocap += st.sample_count;
      mocap_lost += st.lost;
      continue;
    }
    ++eeg_streams;
    eeg_recorded += st.sample_count;
    eeg_lost += st.lost;
    // Channel 0 counts from 0 in each run of a producer: a run is an unbroken count.
    std::vector<long> runs;
    long next = 0;
    r.for_each_sample(st.id, [&](const recording::sample_row& row) {
      const long v = static_cast<long>(recording::load_le<float>(row.values.data()));
      if (v == 0 && next != 0) {
        runs.push_back(next);
        next = 0;
      }
      if (v != next) ++broken;
      next = v + 1;
    });
    runs.push_back(next);
    const long expected = pushed.count(st.name) != 0 ? pushed[st.name] : -1;
    if (runs.back() != expected) ++broken;
    eeg_expected += expected;
    if (st.name == "lab0-0") {
      restarted_text = std::to_string(runs.size()) + " runs: " + std::to_string(runs.front()) +
                       " samples before the kill, " + std::to_string(runs.back()) + " of " +
                       std::to_string(expected) + " after, " + std::to_string(st.recoveries) +
                       " recovery";
    }
  }
  std::printf(
      "lab on a network: %d hosts x (4 x 64 ch x 1 kHz in chunks of 10%s), recorder on host %d, "
      "%.0f s:\n",
      producer_hosts, with_orvessa ? " + Orvessa on the simulator" : "", producer_hosts + 1,
      seconds);
  std::printf("  recorder            status %d, CPU %.3f s in %.0f s = %.1f%% of one core\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu, record_seconds,
              100.0 * cpu / record_seconds);
  std::printf(
      "  64-channel streams  %d recorded; %ld samples, %ld lost; the last run of each "
      "(%ld samples pushed) %s\n",
      eeg_streams, eeg_recorded, eeg_lost, eeg_expected,
      broken == 0 ? "recorded whole, from its first sample" : "NOT whole");
  std::printf("  killed producer     %s\n", restarted_text.c_str());
  std::printf("  Orvessa streams     %d recorded; %ld samples, %ld lost\n", mocap_streams, mocap,
              mocap_lost);
  std::printf("  clock offsets       %s\n",
              without_offsets == 0 ? "recorded for every stream" : "MISSING for some streams");
  std::printf("  file                %.1f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);
  const bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 0 && broken == 0 &&
                     eeg_lost == 0 && mocap_lost == 0 && without_offsets == 0 &&
                     eeg_streams == 4 * producer_hosts &&
                     mocap_streams == (with_orvessa ? producer_hosts : 0);
  if (!whole)
    std::printf("lab on a network: NOT everything was recorded; the recorder said:\n%s",
                slurp(dir / "lab-recorder.err").c_str());
  return whole ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "record") return record_mode(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "produce") return produce_mode(argv);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string orvessa =
      (fs::path(self).parent_path().parent_path() / "bin" / "orvessa").string();
  const std::string navo_program =
      (fs::path(self).parent_path().parent_path() / "bin" / "navo").string();
  // --lab-only runs the lab alone; --lab-hosts N --lab-seconds S size it.
  bool lab_only = false;
  int repetitions = 3;
  int lab_hosts = 8;
  double lab_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lab-only") lab_only = true;
    if (a == "--quick") repetitions = 1, load_seconds = 5.0, lab_seconds = 15;
    if (a == "--lab-hosts" && i + 1 < argc) lab_hosts = std::stoi(argv[++i]);
    if (a == "--lab-seconds" && i + 1 < argc) lab_seconds = std::stod(argv[++i]);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/navo-recorder-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl.data());
  if (!lab_only) {
    write_rate(dir, 64);
    write_rate(dir, 164);
    skeleton_hour(dir);
    recorder_under_load(self, dir, 8, repetitions);
    recorder_under_load(self, dir, 40, repetitions);
    play_of_many_streams(navo_program, dir);
  }
  const int lab = lab_on_a_network(self, orvessa, dir, lab_hosts, lab_seconds);
  fs::remove_all(dir);
  // --lab-only is also the suite's check: its status says whether the lab was recorded whole.
  return lab_only ? lab : 0;
}
