#pragma once

// The settings of the simulator, from the environment:
//   ORVESSA_SIM_SEED     0 to 2^63 - 1, default 1: which of the simulator's days to play
//   ORVESSA_SIM_PEOPLE   1 or 2, default 2: how many people may be in view at once
//   ORVESSA_SIM_SENSORS  0 to 8, default 1: how many sensors get_sensor_count() reports
//   ORVESSA_SIM_ID       1 to 64 ASCII letters, digits, '.', '_' or '-', default orvessa-sim:
//                        sensor k reports the identifier ID-k, so that two simulators on one
//                        machine publish streams with different source ids

#include <cstdint>
#include <string>

namespace orvessa::sensor::sim {

struct settings {
  std::uint64_t seed = 1;
  int people = 2;
  int sensors = 1;
  std::string id = "orvessa-sim";  // sensor k is "<id>-k"
};

// Throws config_error naming the variable that holds a value outside its range.
settings read_settings();

}  // namespace orvessa::sensor::sim
