#pragma once

// The figures `navo hz` prints: a sliding window over the latest samples received. Rate,
// intervals and jitter come from the samples' time stamps, so a producer that pushes in
// chunks shows its real rate; how the samples arrived (together or one by one) is a figure of
// its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace navo_cli {

struct rate_figures {
  std::size_t samples = 0;              // in the window
  std::optional<double> rate;           // samples a second, from the stamps
  std::optional<double> mean_interval;  // seconds between stamps
  std::optional<double> min_interval;
  std::optional<double> max_interval;
  std::optional<double> jitter;  // standard deviation of the stamps' intervals, seconds
  // How the samples arrived: the mean number that came together (each within a millisecond
  // of the one before), and the standard deviation of the intervals between arrivals.
  std::optional<double> burst_size;
  std::optional<double> arrival_jitter;
  std::optional<double> latency;  // mean push-to-receipt time, seconds, when known
  std::uint64_t lost = 0;         // samples lost since the command began
};

class rate_window {
 public:
  // Keeps the latest `size` samples (at least 2).
  explicit rate_window(std::size_t size);

  // Records a sample stamped `stamp` and received at `received` (local_clock()); latency is
  // receipt minus its push time on this clock, or nothing while the clock offset is not known.
  void add(double stamp, double received, std::optional<double> latency);

  // Returns the window's figures; intervals need two samples, latency one known value.
  // A negative mean latency cannot be right and is left out.
  rate_figures figures(std::uint64_t lost) const;

 private:
  struct entry {
    double stamp;
    double received;
    std::optional<double> latency;
  };
  std::size_t size_;
  std::deque<entry> entries_;
};

}  // namespace navo_cli
