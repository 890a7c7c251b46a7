#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

#include "commands.hpp"
#include "format.hpp"
#include "navo/stream_info.hpp"
#include "recording/reader.hpp"
#include "recording_text.hpp"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace navo_cli {
namespace {

// Returns a file name for the stream: its id in the recording, then its name with anything
// but letters, digits, '-', '_' and '.' made '_'.
std::string csv_name(const recording::stream_record& s) {
  std::string name = std::to_string(s.id) + "-";
  for (const char c : s.name) {
    const auto u = static_cast<unsigned char>(c);
    name += std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' ? c : '_';
  }
  return name + ".csv";
}

std::vector<std::string> labels_of(const recording::stream_record& s) {
  try {
    return channel_labels(navo::stream_info::from_xml(s.declaration_xml));
  } catch (const std::invalid_argument&) {
    std::vector<std::string> labels;
    for (std::int32_t i = 0; i < s.channel_count; ++i) labels.push_back("ch" + std::to_string(i));
    return labels;
  }
}

// Writes session.csv beside the streams' files (whose names start with a number): the
// session's fields, then its notes, one key and value a row.
void write_session_csv(const fs::path& dir, const recording::session_record& s, std::ostream& out) {
  const fs::path target = dir / "session.csv";
  std::ofstream csv(target, std::ios::binary | std::ios::trunc);
  csv << "key,value\n";
  const std::pair<const char*, const std::string*> fields[] = {
      {"started_utc", &s.started_utc}, {"ended_utc", &s.ended_utc}, {"host", &s.host},
      {"library_version", &s.library_version}, {"command_line", &s.command_line}};
  for (const auto& [key, value] : fields) csv << key << ',' << csv_field(*value) << '\n';
  for (const auto& [key, value] : s.notes) csv << csv_field("meta." + key) << ',' << csv_field(value) << '\n';
  csv.close();
  if (!csv) throw command_failed(target.string() + ": cannot write");
  out << target.string() << '\n';
}

}  // namespace

int run_export(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()
      ("file", po::value<std::string>()->value_name("FILE"), "the recording")
      ("csv", po::value<std::string>()->value_name("DIR"), "write one CSV per stream into DIR");
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(args, options, positional, "navo export FILE --csv DIR",
                          "Write each stream of a recording as a CSV file in DIR: the stamp as sent,\n"
                          "the stamp on the recorder's clock, then one column per channel, labelled\n"
                          "from the description document. Numbers read back to the same bits.",
                          out, vm)) {
    return exit_ok;
  }
  if (vm.count("file") == 0) throw usage_error("name the recording FILE");
  if (vm.count("csv") == 0) throw usage_error("say where to: --csv DIR");
  const std::string path = vm["file"].as<std::string>();
  const fs::path dir = vm["csv"].as<std::string>();
  std::optional<recording::reader> rec;
  try {
    rec.emplace(path);
  } catch (const recording::error& e) {
    throw command_failed(e.what());
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) throw command_failed(dir.string() + ": cannot make the folder: " + ec.message());

  for (const auto& s : rec->streams()) {
    const fs::path target = dir / csv_name(s);
    std::ofstream csv(target, std::ios::binary | std::ios::trunc);
    if (!csv) throw command_failed(target.string() + ": cannot write");
    csv << "timestamp,recorder_time";
    for (const auto& l : labels_of(s)) csv << ',' << csv_field(l);
    csv << '\n';
    const recording::clock_map clock(rec->clock_offsets(s.id));
    std::int64_t bad = 0;
    rec->for_each_sample(s.id, [&](const recording::sample_row& row) {
      const auto values = csv_values(s, row.values);
      if (values.empty()) {
        ++bad;
        return;
      }
      const double here = clock.to_recorder(row.stamp);
      std::string line = exact_text(row.stamp) + ',' + (std::isnan(here) ? "" : exact_text(here));
      for (const auto& v : values) line += ',' + v;
      csv << line << '\n';
    });
    csv.close();
    if (!csv) throw command_failed(target.string() + ": cannot write");
    if (bad != 0) {
      err << "navo export: " << s.name << ": " << bad << " samples do not fit the stream's channels and were left out\n";
    }
    out << target.string() << '\n';
  }
  write_session_csv(dir, rec->session(), out);
  return exit_ok;
}

}  // namespace navo_cli
