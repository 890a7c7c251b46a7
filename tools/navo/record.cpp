#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <thread>

#include "commands.hpp"
#include "format.hpp"
#include "background.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "recorder.hpp"
#include "recording/schema.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

// Batches are committed this often: a killed recorder loses at most this much.
constexpr auto commit_interval = std::chrono::milliseconds(250);
// Progress is redrawn this often on a terminal, and printed this often otherwise.
constexpr double tty_refresh_seconds = 0.5;
constexpr double plain_refresh_seconds = 10.0;

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string quoted_command_line(const arguments& args) {
  std::string line = "navo record";
  for (const auto& a : args) {
    line += ' ';
    if (!a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos) {
      line += a;
      continue;
    }
    line += '\'';
    for (const char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

std::string file_size_text(std::uintmax_t bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

// Prints one line per stream: its samples, its rate as received since the last report, its
// losses, and the file's size. On a terminal the lines are redrawn in place.
class progress_report {
 public:
  progress_report(std::ostream& err, bool tty) : err_(err), tty_(tty) {}

  void print(const std::vector<stream_progress>& streams, std::uintmax_t file_bytes, double now,
             bool final_report) {
    const double span = now - last_at_;
    std::vector<std::string> lines;
    lines.push_back("navo record: " + file_size_text(file_bytes) + ", " +
                    std::to_string(streams.size()) + (streams.size() == 1 ? " stream" : " streams"));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      const std::uint64_t before = i < last_counts_.size() ? last_counts_[i] : 0;
      const double rate = span > 0 ? static_cast<double>(s.samples - before) / span : 0.0;
      char text[160];
      std::snprintf(text, sizeof text, "  %-24s %10llu samples %9.1f Hz %8llu lost%s",
                    s.name.c_str(), static_cast<unsigned long long>(s.samples), rate,
                    static_cast<unsigned long long>(s.lost), s.connected ? "" : "  (gone)");
      lines.emplace_back(text);
    }
    if (tty_ && drawn_ > 0) err_ << "\x1b[" << drawn_ << 'A';
    for (const auto& l : lines) err_ << (tty_ ? "\x1b[2K" : "") << l << '\n';
    err_ << std::flush;
    drawn_ = final_report ? 0 : lines.size();
    last_at_ = now;
    last_counts_.clear();
    for (const auto& s : streams) last_counts_.push_back(s.samples);
  }

  double interval() const { return tty_ ? tty_refresh_seconds : plain_refresh_seconds; }

 private:
  std::ostream& err_;
  bool tty_;
  std::size_t drawn_ = 0;
  double last_at_ = navo::local_clock();
  std::vector<std::uint64_t> last_counts_;
};

}  // namespace

int run_record(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()
      ("file", po::value<std::string>()->value_name("FILE"), "the recording to make")
      ("name", po::value<std::vector<std::string>>()->value_name("NAME")->composing(),
       "record streams of this name (repeatable)")
      ("type", po::value<std::vector<std::string>>()->value_name("TYPE")->composing(),
       "record streams of this type (repeatable)")
      ("source-id", po::value<std::vector<std::string>>()->value_name("ID")->composing(),
       "record streams of this source id (repeatable)")
      ("all", "record every visible stream")
      ("duration", po::value<double>()->value_name("SECONDS"), "stop after this long (default: until interrupted)")
      ("force", "replace FILE when it exists");
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo record FILE [--name N]... [--type T]... [--source-id S]... [--all]\n"
          "                  [--duration SECONDS] [--force]",
          "Record every sample of the matching streams into FILE, an SQLite database, with\n"
          "their declarations, clock offsets and what happened to them. Streams that start\n"
          "later or come back after a restart are recorded too. Ctrl-C or SIGTERM stops it\n"
          "with everything received committed to the file, and the status is 0.",
          out, vm)) {
    return exit_ok;
  }
  if (vm.count("file") == 0) throw usage_error("name the recording FILE");
  stream_filter filter;
  if (vm.count("name") != 0) filter.names = vm["name"].as<std::vector<std::string>>();
  if (vm.count("type") != 0) filter.types = vm["type"].as<std::vector<std::string>>();
  if (vm.count("source-id") != 0) filter.source_ids = vm["source-id"].as<std::vector<std::string>>();
  filter.all = vm.count("all") != 0;
  if (filter.all && !(filter.names.empty() && filter.types.empty() && filter.source_ids.empty())) {
    throw usage_error("--all records every stream; leave out --name, --type and --source-id, or --all");
  }
  if (filter.empty()) throw usage_error("say what to record: --name, --type, --source-id or --all");
  std::optional<double> duration;
  if (vm.count("duration") != 0) {
    duration = vm["duration"].as<double>();
    if (!(*duration > 0.0)) throw usage_error("--duration must be more than 0 seconds");
  }

  const std::string path = vm["file"].as<std::string>();
  const double started = navo::local_clock();
  std::optional<recording::writer> writer;
  try {
    writer.emplace(path, vm.count("force") != 0,
                   recording::session_fields{host_name(), navo::library_version(),
                                             quoted_command_line(args), started});
  } catch (const recording::error& e) {
    throw command_failed(e.what());
  }

  const stop_signals signals;
  const bool tty = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  progress_report report(err, tty);
  std::optional<std::string> failure;
  {
    recorder rec(*writer, filter);
    double next_report = started + report.interval();
    while (!stop_signals::requested()) {
      std::this_thread::sleep_for(commit_interval);
      const double now = navo::local_clock();
      if (duration && now - started >= *duration) break;
      if ((failure = rec.failure())) break;
      try {
        writer->commit();
      } catch (const recording::error& e) {
        failure = e.what();
        break;
      }
      if (now >= next_report) {
        report.print(rec.progress(), writer->file_bytes(), now, false);
        next_report = now + report.interval();
      }
    }
    rec.stop();
    if (!failure) failure = rec.failure();
    try {
      writer->close(navo::local_clock());
    } catch (const recording::error& e) {
      if (!failure) failure = e.what();
    }
    report.print(rec.progress(), writer->file_bytes(), navo::local_clock(), true);
  }
  if (failure) throw command_failed(*failure);
  // Ctrl-C and SIGTERM are how a recording is meant to end: everything received is committed
  // and the file closed, so unlike the other long-running commands the status is success.
  return exit_ok;
}

}  // namespace navo_cli
