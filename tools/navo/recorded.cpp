/*
 * Turns --from, --to and stream names from a command line into tests on a recording, and helps
 * name the files written from it. window_from() checks the options while they are still offsets,
 * and window_request::in() later adds a session's recorder_clock_start, so one request can serve
 * sessions with different starts. A stamp belongs on the recorder's clock, through
 * on_recorder_clock(), before time_window::contains() judges it. named() gives no sign of a
 * misspelt name; check_names() is what reports one.
 */
#include "recorded.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "commands.hpp"
#include "format.hpp"
#include "navo/stream_info.hpp"
#include "suggest.hpp"

namespace po = boost::program_options;

namespace navo_cli {

double on_recorder_clock(const recording::clock_map& clock, double stamp) {
  const double t = clock.to_recorder(stamp);
  // A NaN passed on would fail both comparisons in time_window::contains() and drop the sample
  // from any window.
  return std::isnan(t) ? stamp : t;
}

void add_window_options(po::options_description& options) {
  options.add_options()("from", po::value<double>()->value_name("SECONDS"),
                        "start this many seconds into the recording (the recorder's clock)")(
      "to", po::value<double>()->value_name("SECONDS"),
      "end this many seconds into the recording (the recorder's clock)");
}

window_request window_from(const po::variables_map& vm) {
  window_request w;
  if (vm.count("from") != 0) w.from = vm["from"].as<double>();
  if (vm.count("to") != 0) w.to = vm["to"].as<double>();
  // The comparison is negated so that NaN is refused too; 0 is accepted.
  if (w.from && !(*w.from >= 0.0 && std::isfinite(*w.from)))
    throw bad_number("from", format_number(*w.from));
  if (w.to && !(*w.to >= 0.0 && std::isfinite(*w.to))) throw bad_number("to", format_number(*w.to));
  // Equal values are refused as well: --from 5 --to 5 is a usage error.
  if (w.from && w.to && !(*w.to > *w.from)) {
    throw usage_error("--to " + format_number(*w.to) + " is not after --from " +
                      format_number(*w.from));
  }
  return w;
}

time_window window_request::in(const recording::session_record& session) const {
  time_window w;
  // With a session start of 1000 and --from 5 the window begins at 1005; an option not given
  // leaves the wide default bound.
  if (from) w.begin = session.recorder_clock_start + *from;
  if (to) w.end = session.recorder_clock_start + *to;
  return w;
}

bool named(const std::vector<std::string>& names, const recording::stream_record& stream) {
  return names.empty() || std::find(names.begin(), names.end(), stream.name) != names.end();
}

void check_names(const std::vector<std::string>& names, const recording::reader& rec) {
  std::vector<std::string> known;
  for (const auto& s : rec.streams()) known.push_back(s.name);
  for (const auto& n : names) {
    if (std::find(known.begin(), known.end(), n) == known.end()) {
      throw command_failed("the recording has no stream named '" + n + "'" +
                           did_you_mean(n, known));
    }
  }
}

std::vector<std::string> recorded_labels(const recording::stream_record& stream) {
  try {
    return channel_labels(navo::stream_info::from_xml(stream.declaration_xml));
  } catch (const std::invalid_argument&) {
    std::vector<std::string> labels;
    for (std::int32_t i = 0; i < stream.channel_count; ++i)
      labels.push_back("ch" + std::to_string(i));
    return labels;
  }
}

std::string file_stem(const recording::stream_record& stream) {
  // The id keeps stems apart when cleaned names collide: "a b" and "a/b" both become "a_b", but as
  // streams 1 and 2 they give "1-a_b" and "2-a_b".
  std::string name = std::to_string(stream.id) + "-";
  for (const char c : stream.name) {
    // The test is per byte, so a two-byte UTF-8 letter becomes "__".
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    name += kept ? c : '_';
  }
  return name;
}

void check_overwrite(const std::filesystem::path& path, bool force) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symlink also counts as existing.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(status)) return;
  // A folder is refused before force is looked at, so --force never gets past one.
  if (std::filesystem::is_directory(status))
    throw command_failed(path.string() + ": a folder is in the way");
  if (!force) throw command_failed(path.string() + ": it exists already; --force replaces it");
}

}  // namespace navo_cli
