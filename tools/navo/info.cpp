/*
 * Prints a summary of one recording: a block about the session, a table of the streams, a table of
 * their origins and clock measurements, and closing remarks. run_info() turns each value into a
 * finished cell, escaping text from the file on the way, before print_table() measures the
 * columns, so the widths fit what is really printed. Remarks are collected while the second table
 * is built and printed after it. A recording without streams ends after the session block.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <ostream>

#include "commands.hpp"
#include "format.hpp"
#include "recording/reader.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

std::string seconds_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

std::string rate_text(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f Hz", r);
  return text;
}

// The ends are compared before scaling and rounding, and equal ones print as a single value. With
// 0.0012 and 0.0034, scale 1000 and three digits, the text is "1.200 to 3.400 ms".
std::string range_text(double lo, double hi, double scale, const char* unit, int digits) {
  char text[80];
  if (lo == hi) {
    std::snprintf(text, sizeof text, "%.*f %s", digits, lo * scale, unit);
  } else {
    std::snprintf(text, sizeof text, "%.*f to %.*f %s", digits, lo * scale, digits, hi * scale,
                  unit);
  }
  return text;
}

// Prints rows as columns two spaces apart, each as wide as its widest cell.
template <std::size_t columns>
void print_table(std::ostream& out, const std::vector<std::array<std::string, columns>>& rows) {
  // The braces set the widths to zero, from which the maximum over all rows is taken. A whole pass
  // is needed before printing, as the last row may hold the widest cell.
  std::array<std::size_t, columns> width{};
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < columns; ++c) width[c] = std::max(width[c], r[c].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      line += r[c];
      // The last column gets no padding, so lines do not end in spaces. The subtraction cannot
      // wrap, because width is at least the size of each cell in its column.
      if (c + 1 < columns) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

}  // namespace

int run_info(const arguments& args, std::ostream& out, std::ostream&) {
  po::options_description options("Options");
  options.add_options()("file", po::value<std::string>()->value_name("FILE"), "the recording");
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(args, options, positional, "navo info FILE",
                          "Print what a recording holds: its session, and each stream with its\n"
                          "samples, duration, effective rate, lost samples and gaps.",
                          out, vm)) {
    return exit_ok;
  }
  if (vm.count("file") == 0) throw usage_error("name the recording FILE");
  const std::string path = vm["file"].as<std::string>();
  // The optional lets the reader be constructed inside the try block and still live until the
  // function returns. Just errors from opening it are translated here.
  std::optional<recording::reader> rec;
  try {
    rec.emplace(path);
  } catch (const recording::error& e) {
    throw command_failed(e.what());
  }
  // Every text from the file is printed with its control characters escaped: a name may hold
  // anything, and a terminal acts on what it is sent.
  const auto& s = rec->session();
  out << printable(path) << '\n'
      << "  started   " << printable(s.started_utc) << '\n'
      << "  ended     "
      << (s.ended_utc.empty() ? "(not cleanly: the recorder was stopped hard)"
                              : printable(s.ended_utc))
      << '\n'
      << "  host      " << printable(s.host) << '\n'
      << "  library   navo " << printable(s.library_version) << '\n'
      << "  command   " << printable(s.command_line) << '\n';
  for (const auto& [key, value] : s.notes)
    out << "  meta      " << printable(key) << '=' << printable(value) << '\n';
  if (s.journal_missing) {
    out << "  journal   " << printable(path)
        << "-wal is missing: this copy holds what was copied into the "
        << "file itself, all but the last few seconds before the hard stop (copy the -wal file "
        << "with it to have those too)\n";
  }
  out << "  streams   " << rec->streams().size() << '\n';
  // Returns before the tables, which would otherwise consist of headings alone.
  if (rec->streams().empty()) return exit_ok;

  constexpr std::size_t columns = 10;
  // The headings are an ordinary first row, so they count towards the column widths.
  std::vector<std::array<std::string, columns>> rows{
      {{"NAME", "TYPE", "CHANNELS", "RATE", "FORMAT", "SAMPLES", "DURATION", "EFFECTIVE", "LOST",
        "GAPS"}}};
  for (const auto& st : rec->streams()) {
    // Measured from the first stamp to the last, so a stream with one sample has a duration of
    // zero.
    const double duration = st.sample_count > 0 ? st.last_stamp - st.first_stamp : 0.0;
    // Samples enclose one interval fewer than their number: 301 samples over 10 s give 30.000 Hz,
    // not 30.1. The duration test avoids a division by zero and also covers an empty stream, whose
    // duration was set to zero above.
    const double effective =
        duration > 0 ? static_cast<double>(st.sample_count - 1) / duration : 0.0;
    rows.push_back({printable(st.name), printable(st.type), std::to_string(st.channel_count),
                    format_rate(st.nominal_srate), printable(st.channel_format),
                    std::to_string(st.sample_count), seconds_text(duration), rate_text(effective),
                    std::to_string(st.lost), std::to_string(st.gaps)});
  }
  out << '\n';
  print_table(out, rows);

  // Where each stream came from, and how well its clock was known.
  std::vector<std::array<std::string, 8>> origins{
      {"NAME", "SOURCE ID", "HOST", "UID", "ACCESS", "RECOVERIES", "CLOCK OFFSET", "ROUND TRIP"}};
  std::vector<std::string> notes;
  for (const auto& st : rec->streams()) {
    const auto offsets = rec->clock_offsets(st.id);
    std::string offset = "-";
    std::string trip = "-";
    // Without measurements both cells keep their dash. The test is also needed because the
    // extremes of an empty range are its end iterator, which must not be dereferenced.
    if (!offsets.empty()) {
      const auto [c_lo, c_hi] = std::minmax_element(
          offsets.begin(), offsets.end(),
          [](const auto& a, const auto& b) { return a.correction < b.correction; });
      // Searched separately from the correction, so the extremes of the two columns may come from
      // different measurements. The iterators point into offsets, which has to stay alive until
      // the text is made.
      const auto [t_lo, t_hi] = std::minmax_element(
          offsets.begin(), offsets.end(),
          [](const auto& a, const auto& b) { return a.round_trip < b.round_trip; });
      offset = range_text(c_lo->correction, c_hi->correction, 1.0, "s", 6);
      trip = range_text(t_lo->round_trip, t_hi->round_trip, 1000.0, "ms", 3);
    }
    origins.push_back({printable(st.name), st.source_id.empty() ? "-" : printable(st.source_id),
                       printable(st.hostname), printable(st.uid),
                       st.is_private ? "private" : "open", std::to_string(st.recoveries), offset,
                       trip});
    for (const auto& e : rec->events(st.id)) {
      // A loss whose count equals its position is taken to cover everything before the first
      // recorded sample: position 40 with count 40 gets this note, position 500 with count 40 does
      // not. The sample count is tested because the note speaks of a first recorded sample.
      if (e.kind == "samples_lost" && e.count > 0 && e.position == e.count && st.sample_count > 0) {
        notes.push_back(printable(st.name) + ": " + std::to_string(e.count) +
                        " samples sent before the first one recorded were missed");
      }
    }
    // Has its own note because the LOST figure alone would not tell a full disk from samples that
    // never arrived.
    if (st.unwritten > 0) {
      notes.push_back(
          printable(st.name) + ": " + std::to_string(st.unwritten) +
          " samples received could not be written (the disk was full); they are counted as lost");
    }
  }
  out << '\n';
  print_table(out, origins);
  // The separating blank line is printed just when remarks follow, so the output does not end with
  // an empty line.
  if (!notes.empty()) out << '\n';
  for (const auto& n : notes) out << n << '\n';
  return exit_ok;
}

}  // namespace navo_cli
