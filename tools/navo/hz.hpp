#pragma once

// The figures `navo hz` prints: a sliding window over the latest samples received.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace navo_cli {

struct rate_figures {
  std::size_t samples = 0;              // in the window
  std::optional<double> rate;           // samples a second as received
  std::optional<double> mean_interval;  // seconds between receipts
  std::optional<double> min_interval;
  std::optional<double> max_interval;
  std::optional<double> jitter;   // standard deviation of the intervals, seconds
  std::optional<double> latency;  // mean push-to-receipt time, seconds, when known
  std::uint64_t lost = 0;         // samples lost since the command began
};

class rate_window {
 public:
  // Keeps the latest `size` samples (at least 2).
  explicit rate_window(std::size_t size);

  // Records a sample received at `received` (local_clock()); latency is receipt minus its
  // push time on this clock, or nothing while the clock offset is not known.
  void add(double received, std::optional<double> latency);

  // Returns the window's figures; intervals need two samples, latency one known value.
  // A negative mean latency cannot be right and is left out.
  rate_figures figures(std::uint64_t lost) const;

 private:
  struct entry {
    double received;
    std::optional<double> latency;
  };
  std::size_t size_;
  std::deque<entry> entries_;
};

}  // namespace navo_cli
