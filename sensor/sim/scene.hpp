#pragma once

// The simulated room in front of the camera: one person who is always there and, with two
// people allowed, a second one who walks in from the +x edge, stays a while and walks out
// again, coming back later with a new tracking id. They walk, turn, wave and stand about;
// their bones keep their lengths.
//
// Everything is a function of (seed, people, frame number): the same settings give the same
// frames, which makes the simulator deterministic for tests. What each person does over time
// is in timeline.hpp, where that puts their joints in body.hpp.

#include <cstdint>
#include <memory>

#include "sensor/runtime.hpp"
#include "settings.hpp"

namespace orvessa::sensor::sim {

inline constexpr int frames_per_second = 30;

class scene {
 public:
  scene(std::uint64_t seed, int people);
  ~scene();
  scene(scene&&) noexcept;
  scene& operator=(scene&&) noexcept;

  // Fills `frame` (cleared first) with what the camera sees at frame n, n / 30 seconds after
  // tracking began. Frames in increasing order are cheapest; going back replays from the start.
  void render(std::int64_t n, skeleton_frame& frame);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace orvessa::sensor::sim
