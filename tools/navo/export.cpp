#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

#include "bvh_export.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "mat_export.hpp"
#include "recorded.hpp"
#include "recording/reader.hpp"
#include "recording_text.hpp"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace navo_cli {
namespace {

// Writes session.csv beside the streams' files (whose names start with a number): the
// session's fields, then its notes, one key and value a row.
void write_session_csv(const fs::path& dir, const recording::session_record& s, std::ostream& out) {
  const fs::path target = dir / "session.csv";
  std::ofstream csv(target, std::ios::binary | std::ios::trunc);
  csv << "key,value\n";
  const std::pair<const char*, const std::string*> fields[] = {
      {"started_utc", &s.started_utc},
      {"ended_utc", &s.ended_utc},
      {"host", &s.host},
      {"library_version", &s.library_version},
      {"command_line", &s.command_line}};
  for (const auto& [key, value] : fields) csv << key << ',' << csv_field(*value) << '\n';
  for (const auto& [key, value] : s.notes)
    csv << csv_field("meta." + key) << ',' << csv_field(value) << '\n';
  csv.close();
  if (!csv) throw command_failed(target.string() + ": cannot write");
  out << target.string() << '\n';
}

// Returns how many samples were left out because they do not fit their stream's channels.
std::int64_t write_csv(const recording::reader& rec, const export_selection& selection,
                       const fs::path& dir, bool force, std::ostream& out, std::ostream& err) {
  std::vector<const recording::stream_record*> streams;
  std::vector<std::vector<std::size_t>> columns;
  for (const auto& s : rec.streams()) {
    if (!named(selection.names, s)) continue;
    auto chosen = exported_channels(s, selection);
    check_overwrite(dir / (file_stem(s) + ".csv"), force);
    streams.push_back(&s);
    columns.push_back(std::move(chosen));
  }
  check_overwrite(dir / "session.csv", force);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir))
    throw command_failed(dir.string() + ": cannot make the folder: " + ec.message());

  std::int64_t damaged = 0;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    const auto& s = *streams[k];
    const fs::path target = dir / (file_stem(s) + ".csv");
    std::ofstream csv(target, std::ios::binary | std::ios::trunc);
    if (!csv) throw command_failed(target.string() + ": cannot write");
    const auto labels = recorded_labels(s);
    csv << "timestamp,recorder_time";
    for (const auto c : columns[k]) csv << ',' << csv_field(labels[c]);
    csv << '\n';
    const recording::clock_map clock(rec.clock_offsets(s.id));
    std::int64_t bad = 0;
    rec.for_each_sample(s.id, [&](const recording::sample_row& row) {
      if (!selection.window.contains(on_recorder_clock(clock, row.stamp))) return;
      const auto values = csv_values(s, row.values);
      if (values.empty()) {
        ++bad;
        return;
      }
      const double here = clock.to_recorder(row.stamp);
      std::string line = exact_text(row.stamp) + ',' + (std::isnan(here) ? "" : exact_text(here));
      for (const auto c : columns[k]) line += ',' + values[c];
      csv << line << '\n';
    });
    csv.close();
    if (!csv) throw command_failed(target.string() + ": cannot write");
    if (bad != 0) {
      err << "navo export: " << printable(s.name) << ": " << bad
          << " samples do not fit the stream's channels and were left out\n";
      damaged += bad;
    }
    out << target.string() << '\n';
  }
  write_session_csv(dir, rec.session(), out);
  return damaged;
}

}  // namespace

int run_export(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()("file", po::value<std::string>()->value_name("FILE"), "the recording")(
      "csv", po::value<std::string>()->value_name("DIR"), "write one CSV per stream into DIR")(
      "mat", po::value<std::string>()->value_name("OUT.mat"),
      "write every stream into one MATLAB file (Octave and MATLAB `load` it)")(
      "bvh", po::value<std::string>()->value_name("DIR"),
      "write one BVH file per tracked person of each skeleton stream into DIR")(
      "name", po::value<std::vector<std::string>>()->value_name("NAME")->composing(),
      "export only streams of this name (repeatable; default: every stream)")(
      "channels", po::value<std::string>()->value_name("LIST"),
      "export only these channels: labels or indices from 0, and ranges (0-3,Head_X)");
  add_window_options(options);
  options.add_options()("force", "replace files that exist");
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo export FILE (--csv DIR | --mat OUT.mat | --bvh DIR) [--name N]... [--channels "
          "LIST]\n"
          "                 [--from SECONDS] [--to SECONDS] [--force] [--help] [--version]",
          "Write the streams of a recording for other tools. --csv: one CSV per stream, the\n"
          "stamp as sent, the stamp on the recorder's clock, then one column per channel\n"
          "labelled from the description document; numbers read back to the same bits.\n"
          "--mat: one MATLAB file with a struct `streams` holding each stream (its name made a\n"
          "field name) and a struct `session`. --bvh: motion capture for animation tools, one\n"
          "file per tracked person of each skeleton (Mocap) stream. Existing files are left\n"
          "as they are unless --force.",
          out, vm)) {
    return exit_ok;
  }
  if (vm.count("file") == 0) throw usage_error("name the recording FILE");
  const int targets = static_cast<int>(vm.count("csv") + vm.count("mat") + vm.count("bvh"));
  if (targets == 0) throw usage_error("say where to: --csv DIR, --mat OUT.mat or --bvh DIR");
  if (targets > 1)
    throw usage_error("--csv, --mat and --bvh exclude each other; export once for each");
  if (vm.count("channels") != 0 && vm.count("bvh") != 0) {
    throw usage_error("--channels and --bvh exclude each other: a skeleton needs all its joints");
  }
  const window_request window = window_from(vm);
  const std::string path = vm["file"].as<std::string>();
  std::optional<recording::reader> rec;
  try {
    rec.emplace(path);
  } catch (const recording::error& e) {
    throw command_failed(e.what());
  }
  export_selection selection;
  if (vm.count("name") != 0) selection.names = vm["name"].as<std::vector<std::string>>();
  check_names(selection.names, *rec);
  selection.window = window.in(rec->session());
  if (vm.count("channels") != 0) selection.channels = vm["channels"].as<std::string>();
  const bool force = vm.count("force") != 0;

  std::int64_t damaged = 0;
  if (vm.count("csv") != 0) {
    damaged = write_csv(*rec, selection, vm["csv"].as<std::string>(), force, out, err);
  } else if (vm.count("mat") != 0) {
    const fs::path target = vm["mat"].as<std::string>();
    check_overwrite(target, force);
    damaged = write_mat(*rec, selection, target, err);
    out << target.string() << '\n';
  } else {
    damaged = write_bvh(*rec, selection, vm["bvh"].as<std::string>(), force, out, err);
  }
  // Everything that could be read is written; a damaged sample still fails the export.
  return damaged != 0 ? exit_failed : exit_ok;
}

}  // namespace navo_cli
