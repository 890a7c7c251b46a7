#pragma once

// A recording the viewer shows on a timeline (`navo view FILE`): its streams as the page
// lists them, its events, and, on the recording's one clock (the recorder's), the sample of
// a stream at a moment and the columns of a stretch of time. The recording library reads
// the file; this puts what it reads into the page's messages.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording/reader.hpp"

namespace navo_cli::viewer {

class recording_source {
 public:
  // Opens the file. Throws recording::error ("PATH: ...") as the reader does.
  explicit recording_source(const std::string& path);

  // Returns the "recording" message: the file, the session, the time the streams span on the
  // recorder's clock, and every stream's events.
  const std::string& recording_message() const { return recording_message_; }
  // Returns the "streams" message listing the recorded streams.
  const std::string& streams_message() const { return streams_message_; }
  // Returns the "declaration" message of a recorded stream by uid, or "" for none.
  std::string declaration_message(const std::string& uid) const;
  // Returns the "sample" message with the last sample of the stream recorded at or before
  // time t (recorder's clock): its values, its stamp, and its time on that clock as
  // local_timestamp; "" when the stream is unknown or has none.
  std::string sample_message(const std::string& uid, double t, std::uint64_t seq) const;
  // Returns the "series" message of the stream's samples in [from, to] (recorder's clock):
  // columns of the given length, or the text samples as events; "" for an unknown stream.
  std::string range_message(const std::string& uid, double from, double to, double bucket) const;

 private:
  struct stream {
    const recording::stream_record* record;
    recording::clock_map clock;
    // Returns a stamp near which the sample recorded at time t lies (the clock's inverse).
    double stamp_at(double t) const;
    double time_of(double stamp) const;
  };
  const stream* find(const std::string& uid) const;

  std::string path_;
  recording::reader reader_;
  std::map<std::string, stream> streams_;
  std::string recording_message_;
  std::string streams_message_;
  // The reader's connection is used by one request at a time.
  mutable std::mutex mutex_;
};

}  // namespace navo_cli::viewer
