#pragma once

// What every recording file holds, shared by its writer and its reader. The tables and the
// meaning of every column are in docs/recording-format.md.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace recording {

// The schema version this code writes, and the newest it reads.
constexpr std::int64_t schema_version = 1;
// The name in the file's recording_format table that marks it as one of ours.
constexpr const char* format_name = "navo recording";
// The most channels a stream may have: as many as a declaration from the network may.
constexpr std::int64_t max_channel_count = std::int64_t{1} << 24;

// A recording that cannot be made, opened or read; the message starts with the file's path.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What happened to a stream while it was recorded.
enum class event_kind {
  found,         // the recorder started recording it
  lost,          // its producer went away (silent or ended); the recorder looks for it again
  recovered,     // a restarted producer with the same identity was found and is recorded on
  ended,         // it ended for good: without a source id there is nothing to recover by
  samples_lost,  // `count` samples the producer sent never reached the recorder
};

// Returns the name an event kind has in the file ("found", ..., "samples_lost"), or "".
const char* event_name(event_kind kind) noexcept;

// The declaration fields a recording keeps in columns of its own, beside the full XML.
struct stream_fields {
  std::string name;
  std::string type;
  std::int32_t channel_count = 0;
  double nominal_srate = 0;
  std::string channel_format;  // "float32", "double64", "string", "int32", "int16", "int8", "int64"
  std::string source_id;
  std::string uid;              // of the producer first recorded
  std::string hostname;         // of the producer first recorded
  std::string declaration_xml;  // the declaration with its description, as info() gave it
  bool is_private = false;      // its traffic was encrypted and only listed consumers let in
};

// Returns the width in bytes of one value of the named format, 0 for "string", -1 when unknown.
int value_width(const std::string& channel_format) noexcept;

}  // namespace recording
