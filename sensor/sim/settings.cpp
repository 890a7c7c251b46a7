/*
 * Builds the simulator's settings from environment variables, starting from the defaults in the
 * struct. Nothing is cached, so each call reads the environment again and can throw.
 */
#include "settings.hpp"

#include <algorithm>

#include "sensor_base.hpp"

namespace orvessa::sensor::sim {

settings read_settings() {
  settings s;
  s.seed = static_cast<std::uint64_t>(env_integer("ORVESSA_SIM_SEED", 1, 0, INT64_MAX));
  s.people = static_cast<int>(env_integer("ORVESSA_SIM_PEOPLE", 2, 1, 2));
  s.sensors = static_cast<int>(env_integer("ORVESSA_SIM_SENSORS", 1, 0, 8));
  if (const auto id = env_value("ORVESSA_SIM_ID")) {
    // ASCII only: the program converts the identifier in the "C" locale.
    const bool fits = id->size() <= 64 && std::all_of(id->begin(), id->end(), [](char c) {
                        // Spelled-out ranges do not depend on the locale as isalnum() does, and
                        // ASCII lets the sensor widen the id one character at a time.
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                      });
    if (!fits) {
      throw config_error(
          "ORVESSA_SIM_ID must be 1 to 64 ASCII letters, digits, '.', '_' or "
          "'-', not \"" +
          *id + "\"");
    }
    s.id = *id;
  }
  return s;
}

}  // namespace orvessa::sensor::sim
