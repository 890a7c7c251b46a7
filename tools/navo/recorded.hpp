#pragma once

// What `navo export` and `navo play` take from a recording: the streams named, and the
// samples within --from/--to, seconds into the recording on the recorder's clock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "recording/reader.hpp"

namespace navo_cli {

// Returns the stamp on the recorder's clock; a stream without clock offsets keeps its stamps.
double on_recorder_clock(const recording::clock_map& clock, double stamp);

// The part of a recording asked for, as recorder's-clock times.
struct time_window {
  double begin = -1e300;  // recorder's clock, included
  double end = 1e300;     // recorder's clock, included

  bool contains(double recorder_time) const {
    return recorder_time >= begin && recorder_time <= end;
  }
};

// Adds --from SECONDS and --to SECONDS.
void add_window_options(boost::program_options::options_description& options);

// --from and --to as given, in seconds into the recording.
struct window_request {
  std::optional<double> from, to;

  // Returns the window on the recorder's clock of a session (the whole recording without
  // --from and --to).
  time_window in(const recording::session_record& session) const;
};

// Returns the --from/--to given. Throws usage_error for a negative or infinite value or a
// --to not after --from.
window_request window_from(const boost::program_options::variables_map& vm);

// Returns whether the stream is one of names (every stream when names is empty).
bool named(const std::vector<std::string>& names, const recording::stream_record& stream);

// Throws command_failed when a name in names is no stream of the recording, with the
// nearest stream name as a hint (one that differs only in case is never taken for it).
void check_names(const std::vector<std::string>& names, const recording::reader& rec);

// Returns the description's channel labels of a recorded stream (channel_labels()), or
// "ch<index>" for each channel when its declaration cannot be read.
std::vector<std::string> recorded_labels(const recording::stream_record& stream);

// Returns the start of the names of a stream's exported files: its id in the recording, '-',
// then its name with anything but ASCII letters, digits, '-', '_' and '.' made '_' ("1-EEG_1").
std::string file_stem(const recording::stream_record& stream);

// Throws command_failed when path exists and force is not given: an export replaces nothing
// unless told to.
void check_overwrite(const std::filesystem::path& path, bool force);

}  // namespace navo_cli
