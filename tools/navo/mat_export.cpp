/*
 * Turns the chosen streams of a recording into nested matio variables in memory and writes them as
 * two top-level structs, session and streams. write_mat drives it: for each selected stream,
 * stream_struct gathers the metadata, values_and_stamps reads and filters the samples, and
 * mat_field_name picks a unique field name. Small helpers wrap matio variables in a var_ptr, and
 * ownership passes upward through mat_struct until the two top-level variables are freed when
 * write_mat ends. MATLAB stores matrices by column while the samples arrive by row, so sample data
 * is transposed on the way.
 */
#include "mat_export.hpp"

#include <matio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "channels.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "navo/stream_info.hpp"
#include "recording/values.hpp"

namespace navo_cli {
namespace {

// A matio variable owned until it is handed to a struct, a cell or the file.
struct var_deleter {
  // Mat_VarFree also frees the fields and cells of a variable, so a child that was put into a
  // parent must no longer be held by a var_ptr of its own.
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using var_ptr = std::unique_ptr<matvar_t, var_deleter>;

// Takes ownership at once and turns matio's null result into an exception, so the builders below
// never pass on a null parent or child.
var_ptr checked(matvar_t* v) {
  if (v == nullptr) throw std::bad_alloc();
  return var_ptr(v);
}

var_ptr text(const std::string& s) {
  // An empty string becomes a 0-by-0 char array, which is what MATLAB's '' is; other text is a
  // single row.
  std::size_t dims[2] = {s.empty() ? 0u : 1u, s.size()};
  return checked(
      Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UTF8, 2, dims, const_cast<char*>(s.data()), 0));
}

var_ptr scalar(double v) {
  std::size_t dims[2] = {1, 1};
  // The last argument, 0, leaves matio to copy the data, which is why the address of a parameter
  // can be passed here.
  return checked(Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &v, 0));
}

template <class T>
constexpr std::pair<matio_classes, matio_types> mat_type() {
  if constexpr (std::is_same_v<T, float>) return {MAT_C_SINGLE, MAT_T_SINGLE};
  if constexpr (std::is_same_v<T, double>) return {MAT_C_DOUBLE, MAT_T_DOUBLE};
  if constexpr (std::is_same_v<T, std::int8_t>) return {MAT_C_INT8, MAT_T_INT8};
  if constexpr (std::is_same_v<T, std::int16_t>) return {MAT_C_INT16, MAT_T_INT16};
  if constexpr (std::is_same_v<T, std::int32_t>) return {MAT_C_INT32, MAT_T_INT32};
  // Reached by any type not listed above, not just std::int64_t, so a new element type needs its
  // own line or its data would be labelled as 64-bit integers.
  return {MAT_C_INT64, MAT_T_INT64};
}

// A rows-by-columns matrix from column-major data.
template <class T>
var_ptr matrix(std::vector<T>& column_major, std::size_t rows, std::size_t columns) {
  std::size_t dims[2] = {rows, columns};
  const auto [cls, type] = mat_type<T>();
  return checked(Mat_VarCreate(nullptr, cls, type, 2, dims,
                               column_major.empty() ? nullptr : column_major.data(), 0));
}

// A rows-by-columns cell array of texts, from column-major texts.
var_ptr cells(const std::vector<std::string>& column_major, std::size_t rows, std::size_t columns) {
  std::size_t dims[2] = {rows, columns};
  var_ptr cell = checked(Mat_VarCreate(nullptr, MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0));
  for (std::size_t i = 0; i < column_major.size(); ++i) {
    // release() hands the text to the cell array, which frees it from then on. The linear index
    // runs down the columns: with 3 rows and 2 columns, index 4 is row 1 of column 1, counting
    // from 0.
    Mat_VarSetCell(cell.get(), static_cast<int>(i), text(column_major[i]).release());
  }
  return cell;
}

// A struct of one element whose fields are set in the order given.
class mat_struct {
 public:
  void add(const char* field, var_ptr value) { fields_.emplace_back(field, std::move(value)); }

  var_ptr build(const char* name) {
    std::vector<const char*> names;
    // These pointers reach into fields_, which must not change until the struct has been created.
    for (const auto& f : fields_) names.push_back(f.first.c_str());
    std::size_t dims[2] = {1, 1};
    var_ptr s = checked(
        Mat_VarCreateStruct(name, 2, dims, names.data(), static_cast<unsigned>(names.size())));
    // Index 0 is the struct's only element. Values are placed by name, so two equal names would
    // compete for one field; write_mat avoids that with mat_field_name.
    for (auto& f : fields_)
      Mat_VarSetStructFieldByName(s.get(), f.first.c_str(), 0, f.second.release());
    fields_.clear();
    return s;
  }

 private:
  std::vector<std::pair<std::string, var_ptr>> fields_;
};

// Returns one text per recorded channel, however many channels the declaration describes, so the
// caller can index the result by channel number. Surplus described channels are not read.
std::vector<std::string> channel_texts(const recording::stream_record& s, const char* child) {
  std::vector<std::string> out(static_cast<std::size_t>(s.channel_count));
  try {
    const auto info = navo::stream_info::from_xml(s.declaration_xml);
    auto channel = info.desc().child("channels").child("channel");
    for (auto& t : out) {
      t = channel.child_value(child);
      channel = channel.next_sibling("channel");
    }
  } catch (const std::invalid_argument&) {
    // A declaration that cannot be read names nothing.
  }
  return out;
}

// Reads the samples of one stream that lie inside the window, adds their two time columns to out
// and returns the values for the caller to add. T is the element type that matches the stream's
// channel_format. misfits counts samples whose size does not fit; samples outside the window are
// dropped before that check and not counted.
template <class T>
var_ptr values_and_stamps(const recording::reader& rec, const recording::stream_record& s,
                          const std::vector<std::size_t>& columns, const time_window& window,
                          mat_struct& out, std::int64_t& misfits) {
  const recording::clock_map clock(rec.clock_offsets(s.id));
  std::vector<double> stamps, recorder_times;
  // Rows as they come (row-major, only the chosen columns), turned column-major below.
  std::vector<T> rows;
  std::vector<std::string> text;
  const auto n = static_cast<std::size_t>(s.channel_count);
  rec.for_each_sample(s.id, [&](const recording::sample_row& row) {
    if (!window.contains(on_recorder_clock(clock, row.stamp))) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!recording::unpack_text(row.values, s.channel_count, text)) {
        ++misfits;
        return;
      }
      for (const auto c : columns) rows.push_back(text[c]);
    } else {
      // A sample must hold one T for every recorded channel, not just the exported ones: 4
      // channels of int16 make 8 bytes, and channel 3 is read from byte 6.
      if (row.values.size() != n * sizeof(T)) {
        ++misfits;
        return;
      }
      for (const auto c : columns)
        rows.push_back(recording::load_le<T>(row.values.data() + c * sizeof(T)));
    }
    // Reached only by samples whose values were stored, so rows holds exactly columns.size()
    // entries per stamp, which the transposition below relies on.
    stamps.push_back(row.stamp);
    recorder_times.push_back(clock.to_recorder(row.stamp));  // NaN without clock offsets
  });
  const std::size_t count = stamps.size();
  std::vector<T> column_major(rows.size());
  // With 3 samples of 2 columns, sample 1 of column 1 moves from rows[3] to column_major[4],
  // counting from 0.
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t c = 0; c < columns.size(); ++c)
      column_major[c * count + i] = std::move(rows[i * columns.size() + c]);
  }
  out.add("timestamps", matrix(stamps, count, 1));
  out.add("recorder_time", matrix(recorder_times, count, 1));
  if constexpr (std::is_same_v<T, std::string>) {
    return cells(column_major, count, columns.size());
  } else {
    return matrix(column_major, count, columns.size());
  }
}

// Builds one struct with a column per event property, not a struct array: row i of each field
// describes the same event.
var_ptr events_of(const recording::reader& rec, const recording::stream_record& s) {
  std::vector<double> at;
  std::vector<std::string> kind, detail;
  std::vector<std::int64_t> position, count;
  for (const auto& e : rec.events(s.id)) {
    at.push_back(e.at);
    kind.push_back(e.kind);
    position.push_back(e.position);
    count.push_back(e.count);
    detail.push_back(e.detail);
  }
  const std::size_t n = at.size();
  mat_struct events;
  events.add("at", matrix(at, n, 1));
  events.add("kind", cells(kind, n, 1));
  events.add("position", matrix(position, n, 1));
  events.add("count", matrix(count, n, 1));
  events.add("detail", cells(detail, n, 1));
  return events.build(nullptr);
}

// Same layout as events_of. The window does not apply here: the offsets are exported in full even
// when the samples are cut.
var_ptr clock_offsets_of(const recording::reader& rec, const recording::stream_record& s) {
  std::vector<double> at, correction, round_trip;
  for (const auto& o : rec.clock_offsets(s.id)) {
    at.push_back(o.measured_at);
    correction.push_back(o.correction);
    round_trip.push_back(o.round_trip);
  }
  const std::size_t n = at.size();
  mat_struct offsets;
  offsets.add("measured_at", matrix(at, n, 1));
  offsets.add("correction", matrix(correction, n, 1));
  offsets.add("round_trip", matrix(round_trip, n, 1));
  return offsets.build(nullptr);
}

var_ptr stream_struct(const recording::reader& rec, const recording::stream_record& s,
                      const export_selection& selection, std::int64_t& misfits) {
  const auto all_labels = recorded_labels(s);
  const auto all_units = channel_texts(s, "unit");
  const std::vector<std::size_t> columns = exported_channels(s, selection);
  std::vector<std::string> labels, units;
  // columns indexes the recorded channels, so labels and units end up in the same order as the
  // columns of the value matrix.
  for (const auto c : columns) {
    labels.push_back(all_labels[c]);
    units.push_back(all_units[c]);
  }
  mat_struct m;
  m.add("name", text(s.name));
  m.add("type", text(s.type));
  m.add("nominal_srate", scalar(s.nominal_srate));
  m.add("channel_format", text(s.channel_format));
  m.add("channel_count", scalar(static_cast<double>(columns.size())));
  m.add("source_id", text(s.source_id));
  m.add("hostname", text(s.hostname));
  m.add("uid", text(s.uid));
  m.add("labels", cells(labels, 1, labels.size()));
  m.add("units", cells(units, 1, units.size()));
  // m is filled while the values are read: values_and_stamps adds timestamps and recorder_time, so
  // both stand before values in the struct.
  var_ptr values;
  const auto& f = s.channel_format;
  if (f == "float32")
    values = values_and_stamps<float>(rec, s, columns, selection.window, m, misfits);
  else if (f == "double64")
    values = values_and_stamps<double>(rec, s, columns, selection.window, m, misfits);
  else if (f == "string")
    values = values_and_stamps<std::string>(rec, s, columns, selection.window, m, misfits);
  else if (f == "int8")
    values = values_and_stamps<std::int8_t>(rec, s, columns, selection.window, m, misfits);
  else if (f == "int16")
    values = values_and_stamps<std::int16_t>(rec, s, columns, selection.window, m, misfits);
  else if (f == "int32")
    values = values_and_stamps<std::int32_t>(rec, s, columns, selection.window, m, misfits);
  else
    values = values_and_stamps<std::int64_t>(rec, s, columns, selection.window, m, misfits);
  m.add("values", std::move(values));
  m.add("events", events_of(rec, s));
  m.add("clock_offsets", clock_offsets_of(rec, s));
  m.add("lost", scalar(static_cast<double>(s.lost)));
  m.add("declaration", text(s.declaration_xml));
  return m.build(nullptr);
}

// Level 5 MAT stores a variable's size in 32 bits.
constexpr double mat5_variable_limit = 4294967295.0;

}  // namespace

std::vector<std::size_t> exported_channels(const recording::stream_record& stream,
                                           const export_selection& selection) {
  std::vector<std::size_t> chosen;
  if (!selection.channels) {
    for (std::int32_t c = 0; c < stream.channel_count; ++c)
      chosen.push_back(static_cast<std::size_t>(c));
    return chosen;
  }
  try {
    return select_channels(*selection.channels, recorded_labels(stream));
  } catch (const usage_error& e) {
    // The same list is applied to one stream after another, so the message has to say which stream
    // it did not fit.
    throw usage_error(stream.name + ": " + e.what());
  }
}

std::string mat_field_name(const std::string& stream_name, std::vector<std::string>& taken) {
  constexpr std::size_t longest = 63;  // MATLAB's namelengthmax
  std::string name;
  for (const char c : stream_name) {
    // Tests single bytes against ASCII ranges, whatever the locale; a two-byte UTF-8 letter
    // therefore becomes two underscores.
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += word ? c : '_';
  }
  // An empty name is treated like one that starts with '_' and becomes "s_".
  const char first = name.empty() ? '_' : name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) name = "s_" + name;
  name.resize(std::min(name.size(), longest));
  std::string candidate = name;
  for (int n = 2; std::find(taken.begin(), taken.end(), candidate) != taken.end(); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // Shortens the base, not the suffix, so the result stays within the limit: a 63-character name
    // becomes its first 61 characters plus "_2".
    candidate = name.substr(0, std::min(name.size(), longest - suffix.size())) + suffix;
  }
  taken.push_back(candidate);
  return candidate;
}

std::int64_t write_mat(const recording::reader& rec, const export_selection& selection,
                       const std::filesystem::path& path, std::ostream& err) {
  // Every stream is built before the file is made, so a bad --channels leaves nothing behind.
  std::vector<std::string> taken;
  std::vector<std::pair<std::string, var_ptr>> streams;
  std::int64_t damaged = 0;
  for (const auto& s : rec.streams()) {
    if (!named(selection.names, s)) continue;
    std::int64_t misfits = 0;
    var_ptr v = stream_struct(rec, s, selection, misfits);
    if (static_cast<double>(Mat_VarGetSize(v.get())) > mat5_variable_limit) {
      throw command_failed(path.string() + ": stream " + s.name +
                           " is larger than a MATLAB 5 file holds (4 GiB); export part of it with "
                           "--from/--to or --channels");
    }
    if (misfits != 0) {
      err << "navo export: " << printable(s.name) << ": " << misfits
          << " samples do not fit the stream's channels and were left out\n";
      damaged += misfits;
    }
    streams.emplace_back(mat_field_name(s.name, taken), std::move(v));
  }

  const auto& session = rec.session();
  mat_struct session_struct;
  session_struct.add("started_utc", text(session.started_utc));
  session_struct.add("ended_utc", text(session.ended_utc));
  session_struct.add("recorder_clock_start", scalar(session.recorder_clock_start));
  session_struct.add("host", text(session.host));
  session_struct.add("library_version", text(session.library_version));
  session_struct.add("command_line", text(session.command_line));
  var_ptr session_var = session_struct.build("session");

  mat_struct all;
  for (auto& [field, v] : streams) all.add(field.c_str(), std::move(v));
  var_ptr streams_var = all.build("streams");

  // No header text of our own: readers look for the standard "MATLAB 5.0 MAT-file" that
  // matio writes by itself.
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  if (file == nullptr) throw command_failed(path.string() + ": cannot create the file");
  // The second write is skipped when the first fails, but the file is closed either way. Closing
  // counts as part of writing, since buffered data may fail to reach the disk only then.
  const bool written = Mat_VarWrite(file, session_var.get(), MAT_COMPRESSION_ZLIB) == 0 &&
                       Mat_VarWrite(file, streams_var.get(), MAT_COMPRESSION_ZLIB) == 0;
  const bool closed = Mat_Close(file) == 0;
  if (!written || !closed) {
    // Removes the partial file. The error_code overload reports failure without throwing, so a
    // failed removal cannot hide the write error.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw command_failed(path.string() + ": cannot write (is the disk full?)");
  }
  return damaged;
}

}  // namespace navo_cli
