#pragma once

// A stream the page plots: a background thread pulls every sample, puts it on the viewer's
// clock (the stream's time correction applied) and keeps, per column of the plot (a bucket
// of time the page chose), each channel's smallest and largest value. The page receives
// the columns, not the samples, so a fast stream costs it what its plot is wide.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "background.hpp"
#include "viewer/stream_watch.hpp"

namespace navo_cli::viewer {

// One column of a plot: the samples whose times fell in [start, start + bucket).
struct series_column {
  double start = 0.0;            // on the viewer's clock, a multiple of the bucket length
  std::uint32_t count = 0;       // samples in it
  std::vector<double> min, max;  // per channel, over the values that are numbers (NaN: none)
};

// Min and max per channel over time buckets of one length. Samples come in time order; one
// that is earlier than the bucket being filled (a time correction that stepped back) goes
// into that bucket.
class column_decimator {
 public:
  column_decimator(std::size_t channels, double bucket_seconds);

  // Adds a sample at time t (seconds); values holds one number per channel.
  void add(double t, const double* values);
  // Changes the bucket length from the next sample on; the column being filled closes.
  void set_bucket(double bucket_seconds);
  // Returns the columns closed since the last call, and forgets them.
  std::vector<series_column> take();
  // Returns the column being filled, or null before the first sample.
  const series_column* open() const { return open_ ? &*open_ : nullptr; }
  double bucket() const { return bucket_; }

 private:
  void close_open();
  std::size_t channels_;
  double bucket_;
  std::optional<series_column> open_;
  std::vector<series_column> closed_;
};

// One text value and its time, for a stream of text samples (event markers).
struct series_event {
  double at = 0.0;  // on the viewer's clock
  std::string text;
};

// What a series watch has for the page since it last asked.
struct series_batch {
  double bucket = 0.0;
  std::vector<series_column> columns;
  std::vector<series_event> events;
  std::uint64_t received = 0;  // samples since the watch began
  std::uint64_t lost = 0;      // samples the inlet missed
  std::uint64_t dropped = 0;   // columns or events not delivered because the page fell behind
  // For a stretch of a recording: the time it covers, recorder's clock (else not written).
  std::optional<double> from, to;
};

class series_watch {
 public:
  // Starts pulling the stream with this uid on a thread from threads. callbacks.on_frame
  // says that a batch waits in take(); it is not called again until the batch was taken.
  series_watch(background_threads& threads, std::string uid, std::optional<navo::stream_info> info,
               double bucket_seconds, watch_callbacks callbacks);
  series_watch(const series_watch&) = delete;
  series_watch& operator=(const series_watch&) = delete;
  // Asks the thread to stop without waiting for it.
  ~series_watch();

  // Returns what arrived since the last call, or nothing.
  std::optional<series_batch> take();
  // Changes the column length (seconds; clamped to 0.1 ms .. 60 s).
  void set_bucket(double bucket_seconds);

  const std::string& uid() const { return uid_; }

  struct shared_state;

 private:
  std::string uid_;
  std::shared_ptr<shared_state> state_;
  background_threads::stop_flag stop_;
};

// Returns bucket_seconds within the range a series watch takes.
double clamp_bucket(double bucket_seconds);

}  // namespace navo_cli::viewer
