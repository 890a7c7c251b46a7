#pragma once

// The recorder: finds the streams it is told to, also ones that start later or come back
// after a restart, and records every sample they send into one recording file
// (docs/recording-format.md), with their declarations, clock offsets and what happened to
// them, until stop(). `navo record`, the C calls of navo/recorder.h and Python's
// navo.Recorder are this class.
//
// It says what it does through a message handler, one line each: a stream found (name,
// host, uid, private or open), lost, recovered, refused or failing to connect (with the
// reason; it is tried again at the next search), a requested name still unmatched, and a
// recording file that cannot be written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "navo/stream_info.hpp"

namespace recorder {

// Which streams to record: any stream matching one of the lists, or every stream.
struct stream_filter {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::string> source_ids;
  bool all = false;

  bool empty() const { return !all && names.empty() && types.empty() && source_ids.empty(); }
  bool matches(const navo::stream_info& info) const;
};

struct options {
  std::string path;  // the recording to make
  stream_filter filter;
  bool overwrite = false;  // replace path when it exists
  // Notes on the session (subject, task, ...), kept in the file in this order.
  std::vector<std::pair<std::string, std::string>> notes;
  // How the recording was made, kept in the session row ("navo record ...", a script's name).
  std::string command_line;
  // Receives each line of what the recorder does, from its own threads (one at a time).
  std::function<void(const std::string& line)> on_message;
};

// One stream as recorded so far.
struct stream_progress {
  std::string name;
  std::string host;
  std::string uid;  // of the producer recorded now
  bool is_private = false;
  std::uint64_t samples = 0;
  std::uint64_t lost = 0;  // samples the producer sent that did not arrive
  std::uint64_t recoveries = 0;
  double first_stamp = 0;  // of the first and the newest sample, on the producer's clock
  double last_stamp = 0;
  bool connected = true;
};

class session {
 public:
  // Creates the recording file. Throws std::runtime_error "PATH: ..." when it cannot be
  // made, std::invalid_argument for an empty filter.
  explicit session(options how);
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();  // stop(), swallowing errors

  // Starts looking for streams and recording them. Later calls do nothing.
  void start();
  // Stops looking, writes what the inlets have received, and closes the file. Later calls
  // do nothing. Returns true when the recording is complete: every requested stream was
  // recorded and every sample received was written (problems() says what is not).
  bool stop();

  // Returns the streams recorded so far, in the order they were found.
  std::vector<stream_progress> progress() const;
  // Returns the size of the recording as it will be once closed, growing steadily.
  std::uintmax_t recording_bytes() const;
  // Returns seconds since start() on the recorder's clock (0 before).
  double elapsed() const;
  // Returns what makes the recording incomplete, one line each: a requested stream never
  // recorded (and why, when known), samples that could not be written. Final after stop().
  std::vector<std::string> problems() const;

  const std::string& path() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Returns the line saying why a stream refused this consumer or ended before it answered,
// as the tools word it: who names the stream ("'Orvessa0'", "NAME (HOST, UID)").
std::string refusal_text(const std::string& who, const navo::stream_info& found,
                         const std::exception& lost);

}  // namespace recorder
