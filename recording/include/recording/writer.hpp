#pragma once

// Writes one recording file. Samples go into an open transaction that commit() closes; the
// caller commits about every quarter second, so a writer killed at any moment leaves a file
// that holds everything up to its last commit (the journal is a write-ahead log). Each commit
// also copies the log into the file, whole or not at all, so that the file alone, without
// its log, is always a whole earlier state of the recording: all but the last commit or so.
//
// A batch that cannot be written (a full disk) is rolled back and accounted for: the writer
// then adds nothing more to the file until a commit succeeds again, counts every sample
// offered meanwhile, and the first commit that succeeds writes one samples_lost event per
// stream for what is missing ("not written: ..."). Nothing is ever written outside a
// transaction, and a file that misses samples without saying so is never closed as clean.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recording/schema.hpp"

namespace recording {

namespace detail {
class database;
class statement;
}  // namespace detail

struct session_fields {
  std::string host;
  std::string library_version;
  std::string command_line;   // the arguments, each quoted where it needs it
  double recorder_clock = 0;  // the recorder's clock at the start, in seconds
  // Notes on the session (subject, task, ...), in the order given; a key may repeat.
  std::vector<std::pair<std::string, std::string>> notes = {};
};

class writer {
 public:
  // Creates the recording at path. An existing file is an error unless overwrite; then it
  // is replaced only once the new file stands ready beside it, so a failure here leaves it
  // as it was. Throws error "PATH: what is wrong" (a folder, exists, cannot create).
  writer(const std::filesystem::path& path, bool overwrite, const session_fields& session);
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  ~writer();  // close(), swallowing errors

  // Adds a stream and commits it at once (with everything added before); returns its id
  // in the file. Throws error when it cannot be written.
  std::int64_t add_stream(const stream_fields& stream);
  // Adds one sample: its position in the stream, its stamp on the producer's clock and the
  // value blob (see values.hpp).
  void add_sample(std::int64_t stream_id, std::int64_t position, double stamp, const void* values,
                  std::size_t bytes);
  // Adds a clock offset measured at `measured_at` on the recorder's clock.
  void add_clock_offset(std::int64_t stream_id, double measured_at, double correction,
                        double round_trip);
  // Adds an event; position is that of the next sample recorded after it, count the number
  // of samples an event of kind samples_lost stands for (0 otherwise).
  void add_event(std::int64_t stream_id, double at, event_kind kind, std::int64_t position,
                 std::int64_t count, const std::string& detail);

  // Commits everything added so far, then copies the log into the file. While a reader of
  // the file (another process) still reads a state from before the last commit, so that the
  // file alone lacks that commit, the batch is left open instead, for up to 5 s: committing
  // it would let the next copy leave the file alone torn. Throws error (a full disk: "PATH:
  // cannot write: the disk is full") after rolling the batch back and counting it as not
  // written; what was committed before stays in the file, and the next commit tries again.
  // `at` is the recorder's clock now: the time of the events that account for samples not
  // written, when this commit is the one that records them.
  void commit(double at);
  // Copies what the log holds into the file itself, all of it or nothing, without waiting
  // for readers; returns true when the file alone now holds the last commit.
  bool checkpoint();
  // Notes the end of the session (recorder clock `at`), commits and closes the file. Later
  // calls do nothing. Throws error; when samples were not written and that could not be
  // recorded either, the file is left as a hard stop leaves it (no end).
  void close(double at);

  // Returns how many samples were offered but could not be written, and of those how many
  // are not yet accounted for by an event in the file.
  std::uint64_t unwritten_samples() const;
  std::uint64_t unrecorded_losses() const;

  // Returns the size of the recording as a whole, as it will be once closed: the file's
  // pages with those the log holds, but not the log's unused space.
  std::uintmax_t recording_bytes() const;
  // Returns the bytes the recording takes on disk, its write-ahead log included.
  std::uintmax_t file_bytes() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Samples of one stream that were offered but not written.
  struct unwritten_span {
    std::int64_t first = 0;  // position of the first
    std::int64_t end = 0;    // position after the last
    std::uint64_t count = 0;
    std::string why;
  };
  void close_locked(double at);
  void begin_locked(double at);
  // may_wait: the batch may stay open while the file alone lags (commit() only).
  void commit_locked(double at, bool may_wait);
  // Checkpoints; returns true when the whole log is in the file, and notes whether it is.
  bool catch_up_locked();
  // Rolls the open batch back and counts what it held as not written.
  void fail_batch_locked(const std::string& why);
  void note_unwritten_locked(std::int64_t stream_id, std::int64_t position, std::uint64_t count,
                             const std::string& why);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unique_ptr<detail::database> db_;
  std::unique_ptr<detail::database> checkpointer_;
  std::unique_ptr<detail::statement> insert_sample_;
  std::unique_ptr<detail::statement> insert_offset_;
  std::unique_ptr<detail::statement> insert_event_;
  bool in_batch_ = false;  // a transaction is open and every row added since is in it
  std::string broken_;     // why the last batch failed; "" while writing works
  std::map<std::int64_t, unwritten_span> batch_;      // per stream: what the open batch holds
  std::map<std::int64_t, unwritten_span> unwritten_;  // not written and not yet in an event
  std::uint64_t unwritten_total_ = 0;
  double last_at_ = 0;        // the time of the last commit that had one
  bool file_behind_ = false;  // the file alone lacks the last commit: a checkpoint fell short
  bool held_back_ = false;    // ... because a reader held it back (not a failure to write)
  std::chrono::steady_clock::time_point behind_since_{};
  // How long a batch waits for the file to catch up before it is committed regardless.
  static constexpr std::chrono::seconds longest_wait{5};
};

// Returns the time now in UTC as "2024-05-01T12:00:00.123456Z".
std::string utc_now();

}  // namespace recording
