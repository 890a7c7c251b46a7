#pragma once

// Text forms of recorded values for `navo export` and `navo info`.

#include <string>
#include <string_view>
#include <vector>

#include "recording/reader.hpp"

namespace navo_cli {

// Returns the value's text that reads back to the same bits: the shortest decimal, "inf",
// "-inf", "nan" or "-nan" for the usual quiet NaN, and "nan(0xM)" / "-nan(0xM)" with every
// mantissa bit M for any other NaN (C's strtod reads that form, quieting a signalling NaN).
std::string exact_text(float value);
std::string exact_text(double value);

// Returns the CSV fields of one sample blob of a stream: numbers as exact_text() gives them,
// integers in decimal, text quoted where CSV needs it. Returns an empty vector for a blob
// that does not fit the stream's channels.
std::vector<std::string> csv_values(const recording::stream_record& stream, std::string_view blob);

}  // namespace navo_cli
