/*
 * Replays a recording as live streams. The command line is turned into one plan: the time window,
 * the speed and the instant on the local clock at which playback begins. Each chosen stream gets
 * its own outlet and thread, and the threads share the plan and one reader through const
 * references. A thread maps a row's stamp to the recorder's clock, derives a due time, sleeps
 * until then and pushes the sample stamped with that time, so streams stay aligned without talking
 * to each other. The main thread waits for the end or a stop signal, ends the threads and then
 * reports.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "background.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "navo/clock.hpp"
#include "navo/outlet.hpp"
#include "recorded.hpp"
#include "recording/reader.hpp"
#include "recording/values.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

// The longest a player sleeps at once, so it sees a stop request soon.
constexpr double sleep_slice_seconds = 0.1;

// Filled in completely before the first player thread starts, since the threads read it without a
// lock.
struct play_plan {
  std::string path;
  double t0 = 0;      // recorder's clock at the first sample of any played stream
  double period = 0;  // recorder's seconds from t0 until a loop starts again
  double speed = 1;
  double start = 0;  // local_clock() at which t0 is played
  bool loop = false;
  time_window window;  // the samples played, on the recorder's clock
};

// Rebuilds the stream's declaration from its recorded XML and adds the `recording` element, so a
// consumer can tell a replay from the original stream and find where it came from.
navo::stream_info declaration_for_play(const recording::stream_record& s,
                                       const recording::reader& rec, const std::string& path) {
  navo::stream_info info = navo::stream_info::from_xml(s.declaration_xml);
  auto r = info.desc().append_child("recording");
  r.append_child_value("file", path);
  r.append_child_value("started_utc", rec.session().started_utc);
  r.append_child_value("recorded_host", rec.session().host);
  r.append_child_value("recorded_uid", s.uid);
  r.append_child_value("recorded_stream_host", s.hostname);
  return info;
}

// Sleeps until local_clock() reaches t; returns false when asked to stop first.
bool sleep_until(double t, const std::atomic<bool>& stop) {
  // The stop flag is tested before the time, so a player that is behind schedule, whose due times
  // have already passed, still stops. The clock is read again after each slice, so an early or
  // late wake-up does not add up.
  for (;;) {
    if (stop.load()) return false;
    const double left = t - navo::local_clock();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, sleep_slice_seconds)));
  }
}

// Decodes one row into sample. An empty sample is the sign that the row does not fit the stream's
// channels, and play_stream tests for exactly that.
template <class T>
void fill(const recording::stream_record& s, std::string_view blob, std::vector<T>& sample) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!recording::unpack_text(blob, s.channel_count, sample)) sample.clear();
  } else {
    const auto n = static_cast<std::size_t>(s.channel_count);
    // The size must match to the byte: 8 channels of float take 32 bytes, and 31 or 36 are
    // refused. This check is what keeps the copy below within both buffers.
    if (blob.size() != n * sizeof(T)) {
      sample.clear();
      return;
    }
    sample.resize(n);
    std::memcpy(sample.data(), blob.data(), blob.size());
  }
}

// Plays one stream from the reader every stream shares; returns how many of its samples do
// not fit its channels and were left out of a pass.
template <class T>
std::int64_t play_stream(const play_plan& plan, const recording::reader& rec, std::int64_t id,
                         navo::stream_outlet& outlet, const std::atomic<bool>& stop) {
  const auto& streams = rec.streams();
  // The result is dereferenced unchecked, so id must be one of this reader's streams; run_play
  // takes its ids from there.
  const auto& s =
      *std::find_if(streams.begin(), streams.end(), [id](const auto& r) { return r.id == id; });
  const recording::clock_map clock(rec.clock_offsets(id));
  std::vector<T> sample;
  std::int64_t damaged = 0;
  for (std::int64_t round = 0; !stop.load(); ++round) {
    bool stopped = false;
    rec.for_each_sample(id, [&](const recording::sample_row& row) {
      // The callback cannot break off the reader's iteration, so once stopped is set the remaining
      // rows are passed over here without being decoded or sent.
      if (stopped || stop.load()) {
        stopped = true;
        return;
      }
      const double at = on_recorder_clock(clock, row.stamp);
      if (!plan.window.contains(at)) return;
      fill(s, row.values, sample);
      if (sample.empty()) {
        // Later rounds meet the same rows again, so counting in round 0 alone keeps the total
        // independent of how long a loop ran.
        if (round == 0) ++damaged;
        return;
      }
      // Speed divides the whole distance from t0, earlier rounds included. With t0 = 100, period =
      // 10 and speed = 2, a row at 102.5 in round 1 is due (10 + 2.5) / 2 = 6.25 s after the
      // start. Computing from the start each time avoids accumulating error.
      const double offset = (static_cast<double>(round) * plan.period + at - plan.t0) / plan.speed;
      const double due = plan.start + offset;
      if (!sleep_until(due, stop)) {
        stopped = true;
        return;
      }
      // The stamp is the planned instant, not the moment of sending, so late wake-ups do not show
      // up as jitter in the stamps.
      outlet.push_sample(sample, due);
    });
    if (stopped || !plan.loop) return damaged;
  }
  return damaged;
}

}  // namespace

// Checks the options, picks the streams and their common time span, creates the outlets, then runs
// one thread per stream until they finish or a signal comes.
int run_play(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()("file", po::value<std::string>()->value_name("FILE"), "the recording")(
      "name", po::value<std::vector<std::string>>()->value_name("NAME")->composing(),
      "play only streams of this name (repeatable; default: every stream)")(
      "loop", "play over and over until interrupted")(
      "speed", po::value<double>()->value_name("X")->default_value(1.0, "1"),
      "play X times as fast")(
      "wait-for-consumers", po::value<double>()->value_name("SECONDS"),
      "before the first sample, wait until every stream has a consumer (at most SECONDS)");
  add_window_options(options);
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo play FILE [--name N]... [--from SECONDS] [--to SECONDS] [--loop] [--speed X]\n"
          "                 [--wait-for-consumers SECONDS] [--help] [--version]",
          "Publish the streams of a recording as live streams, with their recorded\n"
          "declarations, descriptions and source ids and their timing on one clock; each\n"
          "description gains a `recording` element. Runs until the end (status 0) or, with\n"
          "--loop, until Ctrl-C (130) or SIGTERM (143).",
          out, vm)) {
    return exit_ok;
  }
  if (vm.count("file") == 0) throw usage_error("name the recording FILE");
  play_plan plan;
  plan.path = vm["file"].as<std::string>();
  plan.loop = vm.count("loop") != 0;
  plan.speed = vm["speed"].as<double>();
  // Written as a negation so that NaN is refused too; infinity needs the separate test.
  if (!(plan.speed > 0.0) || !std::isfinite(plan.speed))
    throw usage_error("--speed must be more than 0");
  std::vector<std::string> names;
  if (vm.count("name") != 0) names = vm["name"].as<std::vector<std::string>>();

  const window_request window = window_from(vm);
  std::optional<recording::reader> rec;
  try {
    rec.emplace(plan.path);
  } catch (const recording::error& e) {
    throw command_failed(e.what());
  }
  check_names(names, *rec);
  plan.window = window.in(rec->session());
  struct played {
    // Points at the reader's own record, so rec has to outlive players.
    const recording::stream_record* stream;
    std::unique_ptr<navo::stream_outlet> outlet;
  };
  std::vector<played> players;
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  double step = std::numeric_limits<double>::infinity();
  for (const auto& s : rec->streams()) {
    if (!named(names, s) || s.sample_count == 0) continue;
    const recording::clock_map clock(rec->clock_offsets(s.id));
    // Stamps are compared only after mapping to the recorder's clock, because streams may come
    // from machines with different clocks. The span is then cut to the window, so with --from the
    // playback may begin between two samples.
    const double from = std::max(plan.window.begin, on_recorder_clock(clock, s.first_stamp));
    const double to = std::min(plan.window.end, on_recorder_clock(clock, s.last_stamp));
    if (from > to) continue;  // nothing of it within --from/--to
    first = std::min(first, from);
    last = std::max(last, to);
    // The smallest sample interval among the played streams; one without a nominal rate counts as
    // 0.1 s.
    step = std::min(step, s.nominal_srate > 0 ? 1.0 / s.nominal_srate : 0.1);
    players.push_back(
        {&s, std::make_unique<navo::stream_outlet>(declaration_for_play(s, *rec, plan.path))});
  }
  if (players.empty())
    throw command_failed(plan.path + ": no recorded samples to play" +
                         (names.empty() ? "" : " in the streams named") +
                         (vm.count("from") + vm.count("to") != 0 ? " within --from/--to" : ""));
  plan.t0 = first;
  // The extra step keeps the end of one round from coinciding with the start of the next. Samples
  // from 100.00 to 109.99 at 100 Hz give 9.99 + 0.01 = 10 s, so the next round continues the same
  // spacing.
  plan.period = last - first + step;

  if (vm.count("wait-for-consumers") != 0) {
    // One deadline for all streams together: if the limit is 10 s and the first stream takes 4,
    // the second has 6 left. The result is ignored, so playback starts even when a consumer did
    // not come.
    const double limit = navo::local_clock() + vm["wait-for-consumers"].as<double>();
    for (const auto& p : players)
      (void)p.outlet->wait_for_consumers(std::max(0.0, limit - navo::local_clock()));
  }
  out << "navo play: " << players.size() << (players.size() == 1 ? " stream" : " streams")
      << " from " << plan.path << ", " << format_seconds(plan.period / plan.speed)
      << (plan.loop ? " a loop (Ctrl-C stops)" : "") << std::endl;

  const stop_signals signals;
  std::optional<std::string> failure;
  std::mutex failure_mutex;
  // Set to the full count before any thread starts, so the waiting loop below cannot see zero
  // while threads are still being started.
  std::atomic<int> running{static_cast<int>(players.size())};
  std::mutex damage_mutex;
  std::vector<std::string> damage;
  {
    background_threads threads([&](const std::string& what) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      // Keeps the first failure; later ones are dropped.
      if (!failure) failure = what;
    });
    // A start 50 ms ahead gives the threads time to get going before the first samples are due. It
    // must be set before the first of them starts.
    plan.start = navo::local_clock() + 0.05;
    for (auto& p : players) {
      const std::int64_t id = p.stream->id;
      navo::stream_outlet& outlet = *p.outlet;
      const auto format = p.stream->channel_format;
      // The id and name are copied because they would not outlive this iteration or expression;
      // what is captured by reference lives outside the block that holds the threads.
      threads.start("playing " + p.stream->name, [&plan, &rec, id, &outlet, format, &running,
                                                  &damage, &damage_mutex, name = p.stream->name](
                                                     const std::atomic<bool>& stop) {
        // Counts down in a destructor so that a player leaving by an exception is counted as well;
        // otherwise the loop below would wait for it for ever.
        struct done_t {
          std::atomic<int>& n;
          ~done_t() { --n; }
        } done{running};
        const recording::reader& file = *rec;
        std::int64_t damaged = 0;
        // The format picks the element type that fill expects in each row. Whatever is not listed
        // is played as int64, so a new format needs its own branch here.
        if (format == "float32")
          damaged = play_stream<float>(plan, file, id, outlet, stop);
        else if (format == "double64")
          damaged = play_stream<double>(plan, file, id, outlet, stop);
        else if (format == "string")
          damaged = play_stream<std::string>(plan, file, id, outlet, stop);
        else if (format == "int32")
          damaged = play_stream<std::int32_t>(plan, file, id, outlet, stop);
        else if (format == "int16")
          damaged = play_stream<std::int16_t>(plan, file, id, outlet, stop);
        else if (format == "int8")
          damaged = play_stream<std::int8_t>(plan, file, id, outlet, stop);
        else
          damaged = play_stream<std::int64_t>(plan, file, id, outlet, stop);
        if (damaged != 0) {
          std::lock_guard<std::mutex> lock(damage_mutex);
          damage.push_back(printable(name) + ": " + std::to_string(damaged) +
                           " samples do not fit the stream's channels and were left out");
        }
      });
    }
    while (running.load() > 0 && !stop_signals::requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    threads.stop_all();
  }
  // Both damage and failure are read without their locks from here on, which relies on the player
  // threads having ended with the block above.
  for (const auto& d : damage) err << "navo play: " << d << '\n';
  if (failure) {
    err << "navo play: " << *failure << '\n';
    return exit_failed;
  }
  // A failure outranks a signal, and a signal outranks left-out samples, which have been printed
  // by now in either case.
  if (stop_signals::requested()) return stop_signals::exit_status();
  return damage.empty() ? exit_ok : exit_failed;
}

}  // namespace navo_cli
