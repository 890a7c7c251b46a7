/*
 * Looks for streams for a given number of seconds, sorts what it finds and prints it as a JSON
 * array or as an aligned text table. run_list parses the options, gathers and sorts the streams,
 * then turns each into JSON fields or into a row of texts that print_table lays out. The streams
 * go to out and the notice about an empty result to err, so a script that reads out never meets
 * the notice.
 */
#include <algorithm>
#include <array>
#include <ostream>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "format.hpp"
#include "navo/common.hpp"
#include "navo/discovery.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

constexpr std::size_t column_count = 9;
using row = std::array<std::string, column_count>;

void print_table(std::ostream& out, const std::vector<row>& rows) {
  std::array<std::size_t, column_count> width{};
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < column_count; ++c) width[c] = std::max(width[c], r[c].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < column_count; ++c) {
      line += r[c];
      // The last column gets no padding, so lines carry no trailing spaces. The subtraction cannot
      // wrap because width is the maximum over these same rows: a 4-byte cell in an 8-byte column
      // is followed by 6 spaces.
      if (c + 1 < column_count) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

}  // namespace

int run_list(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()("wait", po::value<double>()->value_name("SECONDS")->default_value(1.0, "1"),
                        "how long to look for streams")("json", "print a JSON array for scripts");
  po::variables_map vm;
  if (!parse_command_line(args, options, {},
                          "navo list [--wait SECONDS] [--json] [--help] [--version]",
                          "Print every stream visible from this machine.", out, vm)) {
    return exit_ok;
  }
  const double wait = vm["wait"].as<double>();
  // Written as a negated comparison so that NaN, for which wait >= 0.0 is false, is refused too.
  if (!(wait >= 0.0)) throw usage_error("--wait must be 0 or more seconds");

  auto streams = navo::find_streams(wait);
  std::sort(streams.begin(), streams.end(), listed_before);

  if (vm.count("json") != 0 && !streams.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : streams) {
      list.push_back(declaration_fields(s));
    }
    // Bytes that are not valid UTF-8 become a replacement character; the default handler would
    // throw.
    out << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else if (!streams.empty()) {
    std::vector<row> rows{
        {"NAME", "TYPE", "CHANNELS", "RATE", "FORMAT", "SOURCE ID", "HOST", "UID", "ACCESS"}};
    for (const auto& s : streams) {
      rows.push_back({printable(s.name()), printable(s.type()), std::to_string(s.channel_count()),
                      format_rate(s.nominal_srate()), navo::format_name(s.channel_format()),
                      s.source_id().empty() ? "-" : printable(s.source_id()),
                      printable(s.hostname()), printable(s.uid()),
                      s.is_private() ? "private" : "open"});
    }
    print_table(out, rows);
  }
  if (streams.empty()) {
    // An empty list is an answer, not a failure.
    err << "navo list: no streams visible within " << format_number(wait) << " s\n";
  }
  return exit_ok;
}

}  // namespace navo_cli
