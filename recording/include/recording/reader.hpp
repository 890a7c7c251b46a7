#pragma once

// Reads a recording file: its session, its streams, their samples, clock offsets and events.
// A file a recorder was killed writing opens as it is, holding its last committed state, its
// journal included where it lies beside it. Reading never creates or changes a file. One
// reader may be shared by threads: its calls take turns at the file.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording/schema.hpp"

namespace recording {

namespace detail {
class database;
}

struct session_record {
  std::string started_utc;
  std::string ended_utc;  // "" when the recorder did not end cleanly
  double recorder_clock_start = 0;
  std::string host;
  std::string library_version;
  std::string command_line;
  // The session's notes (subject, task, ...) in the order given.
  std::vector<std::pair<std::string, std::string>> notes;
  // True for a file a recorder was stopped hard writing whose journal (FILE-wal) is not
  // beside it: it holds what was copied into the file itself, all but the last seconds.
  bool journal_missing = false;
};

struct stream_record : stream_fields {
  std::int64_t id = 0;
  std::int64_t sample_count = 0;
  double first_stamp = 0;  // of the first and last sample, on the producer's clock
  double last_stamp = 0;
  std::int64_t lost = 0;        // samples the producer sent that were not recorded
  std::int64_t gaps = 0;        // places where samples were lost or the producer was gone a while
  std::int64_t recoveries = 0;  // times a restarted producer was recorded on
  std::int64_t unwritten = 0;   // of the lost, samples the recorder could not write (a full disk)
};

struct clock_offset {
  double measured_at;  // recorder's clock
  double correction;   // add to a stamp to get the recorder's clock
  double round_trip;
};

struct event_record {
  double at;  // recorder's clock
  std::string kind;
  std::int64_t position;
  std::int64_t count;
  std::string detail;
};

struct sample_row {
  std::int64_t position;
  double stamp;
  std::string_view values;  // the value blob (values.hpp), valid during the callback
};

class reader {
 public:
  // Opens and checks the file. Throws error "PATH: ..." when it is missing, is no regular
  // file (a FIFO is refused at once), is not a recording, is of a newer schema version, is
  // damaged (truncated, a row or count that is not what the format says), or holds a journal
  // that SQLite cannot read without making a file beside it.
  explicit reader(const std::string& path);
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  ~reader();

  const session_record& session() const { return session_; }
  const std::vector<stream_record>& streams() const { return streams_; }

  std::vector<clock_offset> clock_offsets(std::int64_t stream_id) const;
  std::vector<event_record> events(std::int64_t stream_id) const;
  // Calls fn with each sample of the stream in position order. The samples are read a few
  // at a time, and fn is called between reads, so other threads read meanwhile and what is
  // held stays small. Throws error for a sample that has no whole-number position or no
  // number for a stamp; the blob's size is for the caller to check against the stream.
  void for_each_sample(std::int64_t stream_id,
                       const std::function<void(const sample_row&)>& fn) const;
  // Calls fn with each sample of the stream from the last one stamped at or before `stamp`
  // (the first sample when none is) on, in position order, for as long as fn returns true.
  // Finds the start by halving over positions, so a look anywhere in a long recording
  // reads a few dozen rows, not the stream; stamps are taken to grow with position, as a
  // recorder writes them. Throws error.
  void for_each_sample_from(std::int64_t stream_id, double stamp,
                            const std::function<bool(const sample_row&)>& fn) const;

 private:
  std::string path_;
  mutable std::mutex mutex_;  // one connection, used by one thread at a time
  std::unique_ptr<detail::database> db_;
  session_record session_;
  std::vector<stream_record> streams_;
};

// Puts a stream's stamps on the recorder's clock: a stamp plus the clock offset interpolated
// linearly at that stamp between the offsets measured before and after it (the nearest one
// beyond the first or last).
class clock_map {
 public:
  explicit clock_map(const std::vector<clock_offset>& offsets);
  // Returns the stamp on the recorder's clock, or NaN when no offset was measured.
  double to_recorder(double stamp) const;

 private:
  std::vector<std::pair<double, double>> points_;  // (producer's time, correction), sorted
};

}  // namespace recording
