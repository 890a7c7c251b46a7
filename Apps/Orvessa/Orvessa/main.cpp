// Orvessa: publishes the skeletons a depth camera tracks as the live stream "Orvessa0".

#include <cstdint>
#include <exception>
#include <iostream>

#include "check.hpp"
#include "sensor/runtime.hpp"
#include "sensor_stream.hpp"

int main() {
  result_code result = 0;
  std::int32_t sensor_count = 0;
  try {
    std::cout << "Enumerating Kinect devices... ";
    result = get_sensor_count(&sensor_count);
    orvessa::check(result, "could not get sensor count.");
    std::cout << sensor_count << " sensors found." << std::endl;
    // Only index 0 is opened, however many sensors were counted. A std::exception while streaming
    // is reported inside the call, so the exit code stays 0.
    if (sensor_count != 0) orvessa::run_sensor_stream(0);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error in Orvessa: " << e.what() << std::endl;
    // The code is stored before check can throw, so a failed count prints its own value here.
    std::cerr << "NUI error code: " << static_cast<long>(result) << std::endl;
    return 1;
  }
}
