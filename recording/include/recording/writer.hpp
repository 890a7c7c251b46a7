#pragma once

// Writes one recording file. Samples go into an open transaction that commit() closes; the
// caller commits at least every half second, so a writer killed at any moment leaves a file
// that holds everything up to its last commit (the journal is a write-ahead log).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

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

  // Adds a stream; returns its id in the file.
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

  // Commits everything added so far. Throws error (a full disk: "PATH: cannot write: the
  // disk is full"); what was committed before stays in the file.
  void commit();
  // Notes the end of the session (recorder clock `at`), commits and closes the file. Later
  // calls do nothing. Throws error.
  void close(double at);

  // Returns the bytes the recording takes on disk, its write-ahead log included.
  std::uintmax_t file_bytes() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void close_locked(double at);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unique_ptr<detail::database> db_;
  std::unique_ptr<detail::statement> insert_sample_;
  std::unique_ptr<detail::statement> insert_offset_;
  std::unique_ptr<detail::statement> insert_event_;
};

// Returns the time now in UTC as "2024-05-01T12:00:00.123456Z".
std::string utc_now();

}  // namespace recording
