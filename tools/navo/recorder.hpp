#pragma once

// What `navo record` runs: it looks for matching streams while it records, gives each one a
// puller thread that writes every sample it receives to the recording, and notes what
// happens to the stream (found, lost, recovered, ended, samples lost) and its clock offsets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "background.hpp"
#include "navo/inlet.hpp"
#include "navo/stream_info.hpp"
#include "recording/writer.hpp"

namespace navo_cli {

// Which streams to record: any stream matching one of the lists, or every stream.
struct stream_filter {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::string> source_ids;
  bool all = false;

  bool empty() const { return !all && names.empty() && types.empty() && source_ids.empty(); }
  bool matches(const navo::stream_info& info) const;
};

// One line of progress for a stream.
struct stream_progress {
  std::string name;
  std::uint64_t samples = 0;
  std::uint64_t lost = 0;
  bool connected = true;
};

class recorder {
 public:
  // Starts looking for streams and recording them into the writer, which must outlive it.
  recorder(recording::writer& out, stream_filter filter);
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;
  ~recorder();  // stop()

  // Stops looking, drains what each inlet has received into the recording, and joins.
  void stop();

  // Returns the streams recorded so far, in the order they were found.
  std::vector<stream_progress> progress() const;
  // Returns the first failure of a background thread (a full disk), if any.
  std::optional<std::string> failure() const;

 private:
  struct stream_state;
  void search(const std::atomic<bool>& stop);
  void add_stream(const navo::stream_info& found);
  void fail(const std::string& what);

  recording::writer& out_;
  const stream_filter filter_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<stream_state>> streams_;
  std::optional<std::string> failure_;
  std::atomic<bool> draining_{false};
  background_threads threads_;
};

}  // namespace navo_cli
