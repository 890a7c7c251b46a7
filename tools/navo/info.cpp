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
      << "  ended     " << (s.ended_utc.empty() ? "(not cleanly: the recorder was stopped hard)" : printable(s.ended_utc)) << '\n'
      << "  host      " << printable(s.host) << '\n'
      << "  library   navo " << printable(s.library_version) << '\n'
      << "  command   " << printable(s.command_line) << '\n'
      << "  streams   " << rec->streams().size() << '\n';
  if (rec->streams().empty()) return exit_ok;

  constexpr std::size_t columns = 10;
  std::vector<std::array<std::string, columns>> rows{
      {"NAME", "TYPE", "CHANNELS", "RATE", "FORMAT", "SAMPLES", "DURATION", "EFFECTIVE", "LOST", "GAPS"}};
  for (const auto& st : rec->streams()) {
    const double duration = st.sample_count > 0 ? st.last_stamp - st.first_stamp : 0.0;
    const double effective = duration > 0 ? static_cast<double>(st.sample_count - 1) / duration : 0.0;
    rows.push_back({printable(st.name), printable(st.type), std::to_string(st.channel_count),
                    format_rate(st.nominal_srate), printable(st.channel_format), std::to_string(st.sample_count), seconds_text(duration),
                    rate_text(effective), std::to_string(st.lost), std::to_string(st.gaps)});
  }
  std::array<std::size_t, columns> width{};
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < columns; ++c) width[c] = std::max(width[c], r[c].size());
  }
  out << '\n';
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      line += r[c];
      if (c + 1 < columns) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
  return exit_ok;
}

}  // namespace navo_cli
