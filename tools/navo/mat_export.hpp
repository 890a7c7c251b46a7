#pragma once

// `navo export --mat`: a recording as a MATLAB file (level 5, compressed), written with matio.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "recorded.hpp"
#include "recording/reader.hpp"

namespace navo_cli {

// What of a recording an export writes.
struct export_selection {
  std::vector<std::string> names;       // the streams (every one when empty)
  time_window window;                   // the samples
  std::optional<std::string> channels;  // --channels LIST, for each stream
};

// Returns the channels of stream the selection exports: every one, or those --channels names.
// Throws usage_error ("STREAM: --channels: ...") when the list does not fit the stream.
std::vector<std::size_t> exported_channels(const recording::stream_record& stream,
                                           const export_selection& selection);

// Returns a valid MATLAB field name for a stream name, not yet in `taken` (which it joins):
// every character but ASCII letters, digits and '_' becomes '_', a name that does not start
// with a letter gains "s_" in front, the result is cut to 63 characters, and a name already
// taken gets "_2", "_3", ... ("Orvessa0" stays; "EEG-1" becomes "EEG_1", "1st" "s_1st").
std::string mat_field_name(const std::string& stream_name, std::vector<std::string>& taken);

// Writes the selection of rec as a MATLAB file at path: a struct `session` and a struct
// `streams` with one field per stream (mat_field_name()). Samples that do not fit their
// stream's channels are left out, counted on err and their number returned. Throws
// command_failed naming the path.
std::int64_t write_mat(const recording::reader& rec, const export_selection& selection,
                       const std::filesystem::path& path, std::ostream& err);

}  // namespace navo_cli
