/*
 * Records live streams into a file while keeping the user informed on the console. The options
 * become a filter and settings for a recorder session, which does its work on its own threads.
 * Whatever it has to say goes into a locked queue, and the command's loop empties that queue,
 * prints the lines and draws the progress, so that one thread alone writes to the console. The
 * loop ends on a signal or after the requested duration; the session is then stopped, its last
 * messages and a final report are printed, and an incomplete recording becomes an error.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "background.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "navo/clock.hpp"
#include "recorder/recorder.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

// The console is looked at this often: messages are printed as they come, progress is
// redrawn on a terminal every half second and printed every 5 s otherwise, from the start.
constexpr auto tick = std::chrono::milliseconds(100);
constexpr double tty_refresh_seconds = 0.5;
constexpr double plain_refresh_seconds = 5.0;
// The first report comes at one second on a terminal and elsewhere alike; after that the interval
// depends on which it is.
constexpr double first_report_seconds = 1.0;

// Joins the arguments into one line for the recording, quoting those that are empty or contain one
// of the listed characters, so that the boundaries between arguments stay visible.
std::string quoted_command_line(const arguments& args) {
  std::string line = "navo record";
  for (const auto& a : args) {
    line += ' ';
    // An empty argument has to be quoted, or it would vanish between two spaces.
    if (!a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos) {
      line += a;
      continue;
    }
    line += '\'';
    // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
    // quote and opens them again: it's becomes 'it'\''s'.
    for (const char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// Units are powers of 1024: 1536 bytes give "1.5 kB", and from 1048576 bytes on the text is in MB
// ("1.0 MB").
std::string size_text(std::uintmax_t bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

// Lines the recorder says, from its threads, kept until the console loop prints them.
class message_queue {
 public:
  void push(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands over the lines and leaves the queue empty in one step under the lock. Printing happens
    // after the lock is released, so a slow terminal does not hold up the recorder's threads.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Prints the recorder's messages and, between them, one line per stream: its samples, its
// rate from the stamps since the last report (what the producer sent, not when it
// arrived), its losses; above them the time recording and the recording's size. On a
// terminal the progress lines are redrawn in place, below the messages.
class console {
 public:
  console(std::ostream& err, bool tty) : err_(err), tty_(tty) {}

  // Removes the drawn progress lines first, so messages scroll by above them; the next call of
  // progress draws them again. With nothing to say the progress is left standing.
  void messages(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    erase();
    for (const auto& l : lines) err_ << "navo record: " << l << '\n';
    err_ << std::flush;
  }

  void progress(const std::vector<recorder::stream_progress>& streams, std::uintmax_t bytes,
                double elapsed, bool final_report) {
    std::vector<std::string> lines;
    char head[96];
    std::snprintf(head, sizeof head, "navo record: %.1f s, %s, %zu %s", elapsed,
                  size_text(bytes).c_str(), streams.size(),
                  streams.size() == 1 ? "stream" : "streams");
    lines.emplace_back(head);
    // Streams are only ever appended, so a stream's place in the list is its own.
    if (last_.size() < streams.size()) last_.resize(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      auto& last = last_[i];
      std::string rate = "—";
      // n samples span n - 1 intervals, so the baseline is the first sample itself and not zero.
      // With 101 samples stamped from 10.0 to 11.0 the rate is (101 - 1) / 1.0 = 100.0 Hz.
      if (last.samples == 0 && s.samples > 1 && s.last_stamp > s.first_stamp) {
        last.samples = 1;  // the first report's rate runs from the first sample
        last.stamp = s.first_stamp;
      }
      // Both the count and the stamp must have advanced since the baseline, which also keeps the
      // divisor above zero.
      if (s.samples > last.samples && s.last_stamp > last.stamp && last.samples > 0) {
        char r[32];
        std::snprintf(r, sizeof r, "%.1f Hz",
                      static_cast<double>(s.samples - last.samples) / (s.last_stamp - last.stamp));
        rate = r;
      } else if (!last.rate.empty() && s.connected) {
        rate = last.rate;
      }
      // The baseline moves only when samples came, so slow streams are measured across several
      // reports: one sample every 2 s shows 0.5 Hz although a terminal is redrawn every half
      // second.
      if (s.samples > last.samples) {
        last.samples = s.samples;
        last.stamp = s.last_stamp;
        // The dash is a placeholder and is not kept as a rate.
        last.rate = rate == "—" ? last.rate : rate;
      }
      char text[200];
      std::snprintf(text, sizeof text, "  %-24s %10llu samples %10s %8llu lost%s", s.name.c_str(),
                    static_cast<unsigned long long>(s.samples), rate.c_str(),
                    static_cast<unsigned long long>(s.lost), s.connected ? "" : "  (gone)");
      lines.emplace_back(text);
    }
    erase();
    for (const auto& l : lines) err_ << l << '\n';
    err_ << std::flush;
    // Zero means there is nothing to erase. That holds for plain output, where lines are not
    // redrawn, and for the final report, which has to stay on the screen.
    drawn_ = final_report || !tty_ ? 0 : lines.size();
  }

  double interval() const { return tty_ ? tty_refresh_seconds : plain_refresh_seconds; }

 private:
  struct seen {
    std::uint64_t samples = 0;
    double stamp = 0;
    std::string rate;
  };
  // Takes the progress lines drawn last off a terminal, so that what follows replaces them.
  void erase() {
    // Relies on the cursor standing directly below the drawn lines, so whatever is printed must
    // erase first. For three lines it moves up three, clears each while moving down, and moves up
    // three again to where the first one began.
    if (!tty_ || drawn_ == 0) return;
    err_ << "\x1b[" << drawn_ << 'A';
    for (std::size_t i = 0; i < drawn_; ++i) err_ << "\x1b[2K\n";
    err_ << "\x1b[" << drawn_ << 'A';
    drawn_ = 0;
  }

  std::ostream& err_;
  bool tty_;
  std::size_t drawn_ = 0;
  // What the previous report saw of each stream, by its place in the list.
  std::vector<seen> last_;
};

// Splits at the first '=', so "task=a=b" gives the key "task" and the value "a=b". An empty value
// is accepted, an empty key is not.
std::pair<std::string, std::string> note_of(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw usage_error("--meta takes KEY=VALUE (subject=s01), not '" + text + "'");
  }
  return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace

// Checks the options, makes the file, then alternates between sleeping and printing until it is
// told to stop. Errors in usage are thrown before the session is created, so they leave an
// existing file alone.
int run_record(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()("file", po::value<std::string>()->value_name("FILE"),
                        "the recording to make")(
      "name", po::value<std::vector<std::string>>()->value_name("NAME")->composing(),
      "record streams of this name (repeatable)")(
      "type", po::value<std::vector<std::string>>()->value_name("TYPE")->composing(),
      "record streams of this type (repeatable)")(
      "source-id", po::value<std::vector<std::string>>()->value_name("ID")->composing(),
      "record streams of this source id (repeatable)")("all", "record every visible stream")(
      "duration", po::value<double>()->value_name("SECONDS"),
      "stop after this long (default: until interrupted)")(
      "meta", po::value<std::vector<std::string>>()->value_name("KEY=VALUE")->composing(),
      "a note on the session kept in the file: subject=s01, task=reach (repeatable)")(
      "force", "replace FILE when it exists");
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo record FILE [--name N]... [--type T]... [--source-id S]... [--all]\n"
          "                  [--duration SECONDS] [--meta KEY=VALUE]... [--force]",
          "Record every sample of the matching streams into FILE, an SQLite database, with\n"
          "their declarations, clock offsets and what happened to them. Streams that start\n"
          "later or come back after a restart are recorded too. Ctrl-C or SIGTERM stops it\n"
          "with everything received committed to the file, and the status is 0; it is 1\n"
          "when a requested stream was never recorded or the file could not be written.",
          out, vm)) {
    return exit_ok;
  }
  if (vm.count("file") == 0) throw usage_error("name the recording FILE");
  recorder::options how;
  auto& filter = how.filter;
  if (vm.count("name") != 0) filter.names = vm["name"].as<std::vector<std::string>>();
  if (vm.count("type") != 0) filter.types = vm["type"].as<std::vector<std::string>>();
  if (vm.count("source-id") != 0)
    filter.source_ids = vm["source-id"].as<std::vector<std::string>>();
  filter.all = vm.count("all") != 0;
  if (filter.all && !(filter.names.empty() && filter.types.empty() && filter.source_ids.empty())) {
    throw usage_error(
        "--all records every stream; leave out --name, --type and --source-id, or --all");
  }
  if (filter.empty()) throw usage_error("say what to record: --name, --type, --source-id or --all");
  if (vm.count("meta") != 0) {
    for (const auto& m : vm["meta"].as<std::vector<std::string>>()) how.notes.push_back(note_of(m));
  }
  std::optional<double> duration;
  if (vm.count("duration") != 0) {
    duration = vm["duration"].as<double>();
    // The negated comparison refuses NaN along with zero and negative values.
    if (!(*duration > 0.0)) throw usage_error("--duration must be more than 0 seconds");
  }
  how.path = vm["file"].as<std::string>();
  how.overwrite = vm.count("force") != 0;
  how.command_line = quoted_command_line(args);
  // Declared before rec, and therefore destroyed after it, because the session's callback refers
  // to this queue.
  message_queue said;
  how.on_message = [&said](const std::string& line) { said.push(line); };

  std::optional<recorder::session> rec;
  try {
    rec.emplace(std::move(how));
  } catch (const std::runtime_error& e) {
    throw command_failed(e.what());  // the file cannot be made
  }

  const stop_signals signals;
  // Cursor movements are written only if err really is the process's standard error and that is a
  // terminal; any other stream gets plain lines.
  const bool tty = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  console screen(err, tty);
  rec->start();
  double next_report = first_report_seconds;
  while (!stop_signals::requested()) {
    std::this_thread::sleep_for(tick);
    const double elapsed = rec->elapsed();
    screen.messages(said.take());
    // Checked once per tick, so a recording may run slightly longer than asked. Messages are
    // printed before this test, so those already taken are not lost.
    if (duration && elapsed >= *duration) break;
    if (elapsed >= next_report) {
      screen.progress(rec->progress(), rec->recording_bytes(), elapsed, false);
      // Counted from now and not from the time planned, so a delay is not followed by a burst of
      // reports.
      next_report = elapsed + screen.interval();
    }
  }
  // Read before stopping, so the time spent on finishing the file is not reported as recording
  // time.
  const double elapsed = rec->elapsed();
  const bool complete = rec->stop();
  // Stopping may produce messages of its own, so the queue is emptied once more afterwards.
  screen.messages(said.take());
  screen.progress(rec->progress(), rec->recording_bytes(), elapsed, true);
  if (!complete) {
    const auto problems = rec->problems();
    // Prints all problems but the last, which goes into the exception so that it is not shown
    // twice. Writing i + 1 < size() instead of size() - 1 keeps an empty list from wrapping
    // around.
    for (std::size_t i = 0; i + 1 < problems.size(); ++i)
      err << "navo record: " << problems[i] << '\n';
    throw command_failed(problems.empty() ? "the recording is incomplete" : problems.back());
  }
  // Ctrl-C and SIGTERM are how a recording is meant to end: everything received is committed
  // and the file closed, so unlike the other long-running commands the status is success.
  return exit_ok;
}

}  // namespace navo_cli
