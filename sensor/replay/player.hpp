#pragma once

// What the replay shows as the sensor's frame n. The first recording sets the frames: frame n
// is its frame n % m (of m) in pass n / m, due n / m periods plus that frame's time after the
// start, all in whole nanoseconds, so that every pass is the file again, exactly. The other
// recordings show, in their own passes, their frame at that time.

#include <cstdint>
#include <vector>

#include "recording.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay {

// A recording's frame times in whole nanoseconds after its first frame.
class timeline {
 public:
  // Throws config_error for times that do not increase or last longer than max_duration_s.
  explicit timeline(const recording& rec);

  std::int64_t frame_count() const { return static_cast<std::int64_t>(times_.size()); }
  std::int64_t time_ns(std::int64_t k) const { return times_[static_cast<std::size_t>(k)]; }
  // One pass: from the first frame to one step past the last.
  std::int64_t period_ns() const { return period_; }
  std::int64_t step_ns() const { return step_; }
  // Returns the last frame at or before t_ns (0 <= t_ns): the one a pass shows then.
  std::int64_t frame_at(std::int64_t t_ns) const;

 private:
  std::vector<std::int64_t> times_;
  std::int64_t step_ = 0;
  std::int64_t period_ = 0;
};

// The sensor's frames: the first recording's frames, pass after pass, or one pass.
class replay_schedule final : public frame_schedule {
 public:
  replay_schedule(const timeline& master, bool loop) : master_(master), loop_(loop) {}
  std::int64_t due_ns(std::int64_t n) const override;
  std::int64_t newest_due(std::int64_t elapsed_ns) const override;

 private:
  const timeline& master_;
  bool loop_;
};

class player {
 public:
  // Throws config_error for a navo recording among several (it holds whole frames and plays
  // alone).
  player(std::vector<recording> recordings, bool loop, double spacing_m);
  player(const player&) = delete;
  player& operator=(const player&) = delete;

  const frame_schedule& schedule() const { return schedule_; }
  const std::vector<recording>& recordings() const { return recordings_; }

  // Fills the frame the sensor shows as its frame n; returns whether anyone is tracked.
  // Each pass is a new visit of every person: new tracking ids, new synthesised levels.
  bool render(std::int64_t n, skeleton_frame& frame) const;

 private:
  std::vector<recording> recordings_;
  std::vector<timeline> timelines_;
  std::vector<std::uint64_t> seeds_;
  // For a navo recording: how far apart its ids lie, so that a pass's ids are none of
  // another pass's.
  std::uint32_t id_span_ = 1;
  bool loop_;
  double spacing_m_;
  replay_schedule schedule_;
};

}  // namespace orvessa::sensor::replay
