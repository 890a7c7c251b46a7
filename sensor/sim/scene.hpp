#pragma once

// The simulated room in front of the camera: one person who is always there and, with two
// people allowed, a second one who walks in from the +x edge, stays a while and walks out
// again, coming back later with a new tracking id. They walk, turn, wave and stand about;
// their bones keep their lengths.
//
// Everything is a function of (seed, people, frame number): the same settings give the same
// frames, which makes the simulator deterministic for tests.

#include <cstdint>
#include <string>
#include <memory>

#include "sensor/runtime.hpp"

namespace orvessa::sensor::sim {

inline constexpr int frames_per_second = 30;

// The camera hangs this high above the floor, looking level.
inline constexpr double camera_height_m = 0.8;

// The settings of the simulator, from the environment:
//   ORVESSA_SIM_SEED     0 to 2^63 - 1, default 1: which of the simulator's days to play
//   ORVESSA_SIM_PEOPLE   1 or 2, default 2: how many people may be in view at once
//   ORVESSA_SIM_SENSORS  0 to 8, default 1: how many sensors get_sensor_count() reports
//   ORVESSA_SIM_ID       1 to 64 ASCII letters, digits, '.', '_' or '-', default orvessa-sim:
//                        sensor k reports the identifier ID-k, so that two simulators on one
//                        machine publish streams with different source ids
struct settings {
  std::uint64_t seed = 1;
  int people = 2;
  int sensors = 1;
  std::string id = "orvessa-sim";  // sensor k is "<id>-k"
};

// Throws config_error naming the variable that holds a value outside its range.
settings read_settings();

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
