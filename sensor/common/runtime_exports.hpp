#pragma once

// A runtime's two C exports (runtime.hpp), defined from a C++ description of the runtime:
//
//   struct my_runtime {
//     using sensor_type = my_sensor;  // derived from sensor_base
//     // Begins the runtime's diagnostics on standard error.
//     static constexpr const char* name = "my runtime";
//     // Writes the number of attached sensors to `count`; returns the result of
//     // get_sensor_count().
//     static result_code count(std::int32_t& count);
//     // Returns whether there is a sensor `index`: a negative result is what
//     // create_sensor_by_index() returns (SENSOR_ENODEV for none), any other what it returns
//     // with the sensor.
//     static result_code check(std::int32_t index);
//     // Returns a new sensor `index`, one that check() accepted.
//     static std::unique_ptr<sensor_type> make(std::int32_t index);
//   };
//   ORVESSA_SENSOR_RUNTIME_EXPORTS(my_runtime)
//
// Both exports answer a null out-pointer with SENSOR_EINVAL before anything else, and leave
// their out-pointer as it was when they fail. An exception from the description (config_error
// for invalid settings) becomes SENSOR_ECONFIG, its message reported with report_config_error().
// A sensor is made the first time its index is asked for and kept until the process ends, so
// that asking again gives the same one.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "sensor/runtime.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor {

template <class Runtime>
class runtime_exports {
 public:
  static result_code get_sensor_count(std::int32_t* count) noexcept {
    if (count == nullptr) return SENSOR_EINVAL;
    return guarded([&] {
      std::int32_t n = 0;
      const result_code r = Runtime::count(n);
      if (r >= 0) *count = n;
      return r;
    });
  }

  static result_code create_sensor_by_index(std::int32_t index,
                                            sensor_interface** sensor) noexcept {
    if (sensor == nullptr) return SENSOR_EINVAL;
    return guarded([&] {
      const result_code r = Runtime::check(index);
      if (r < 0) return r;
      auto& sensors = made();
      std::lock_guard<std::mutex> lock(sensors.mutex);
      auto& slot = sensors.by_index[index];
      if (!slot) slot = Runtime::make(index);
      *sensor = slot.get();
      return r;
    });
  }

 private:
  struct registry {
    std::mutex mutex;
    std::map<std::int32_t, std::unique_ptr<typename Runtime::sensor_type>> by_index;
  };

  // Never destroyed: the sensors it owns must outlive every caller.
  static registry& made() {
    static registry* r = new registry;
    return *r;
  }

  template <class Call>
  static result_code guarded(Call call) noexcept {
    try {
      return call();
    } catch (const std::exception& e) {
      report_config_error(Runtime::name, e);
      return SENSOR_ECONFIG;
    } catch (...) {
      return SENSOR_EFAIL;
    }
  }
};

}  // namespace orvessa::sensor

// Defines get_sensor_count() and create_sensor_by_index() for the runtime described by
// `runtime` (see above); used once, at namespace scope, in the runtime's library.
#define ORVESSA_SENSOR_RUNTIME_EXPORTS(runtime)                                                    \
  extern "C" SENSOR_RUNTIME_EXPORT result_code get_sensor_count(int32_t* count) {                  \
    return ::orvessa::sensor::runtime_exports<runtime>::get_sensor_count(count);                   \
  }                                                                                                \
  extern "C" SENSOR_RUNTIME_EXPORT result_code create_sensor_by_index(int32_t index,               \
                                                                      sensor_interface** sensor) { \
    return ::orvessa::sensor::runtime_exports<runtime>::create_sensor_by_index(index, sensor);     \
  }
