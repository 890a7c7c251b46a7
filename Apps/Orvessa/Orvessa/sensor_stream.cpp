#include "sensor_stream.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include <navo/outlet.hpp>
#include <navo/stream_info.hpp>

#include "check.hpp"
#include "description.hpp"
#include "format_number.hpp"
#include "sensor/runtime.hpp"
#include "skeleton_sample.hpp"

namespace orvessa {

namespace {

constexpr std::uint32_t initialize_flags = SENSOR_INITIALIZE_SKELETON;   // 8
constexpr std::uint32_t tracking_flags = SKELETON_TRACKING_EVERY_FRAME;  // 1
constexpr std::uint32_t frame_wait_ms = 100;
constexpr double nominal_rate = 30.0;
constexpr std::int32_t chunk_size = 0;
constexpr std::int32_t max_buffered = 360;
constexpr std::size_t identifier_capacity = 1024;

}  // namespace

std::string source_identifier(const wchar_t* identifier) {
  // A runtime without an identifier gives the stream none, rather than handing the
  // conversion a null string.
  if (identifier == nullptr) return std::string();
  char buffer[identifier_capacity];
  // Up to 1024 bytes and no terminator needed: the identifier is the bytes converted.
  const std::size_t count = std::wcstombs(buffer, identifier, sizeof buffer);
  // The conversion's failure value, (size_t)-1, is taken as the byte count: reserving it
  // raises the standard library's length error before any byte is read.
  std::string id;
  id.reserve(count);
  id.assign(buffer, count);
  return id;
}

void run_sensor_stream(std::int32_t sensor_index) {
  try {
    std::cout << "initializing sensor " << sensor_index << "..." << std::endl;
    sensor_interface* sensor = nullptr;
    const result_code created = create_sensor_by_index(sensor_index, &sensor);
    // A runtime that reports success but hands out no sensor has failed all the same.
    check(sensor == nullptr ? SENSOR_EFAIL : created, "Could not instantiate sensor.");
    check(sensor->ops->initialize(sensor, initialize_flags),
          "Could not initialize NUI functionality.");
    check(sensor->ops->enable_skeleton_tracking(sensor, nullptr, tracking_flags),
          "Could not enable skeletal tracking.");

    std::cout << "opening outlet..." << std::endl;
    const std::string source_id = source_identifier(sensor->ops->sensor_identifier(sensor));
    navo::stream_info info("Orvessa" + format_number(sensor_index), "Mocap", sample_channel_count,
                           nominal_rate, navo::channel_format_t(1), source_id);
    describe_skeleton_stream(info);
    navo::stream_outlet outlet(info, chunk_size, max_buffered);
    std::cout << "starting to track on sensor " << sensor_index << std::endl;

    skeleton_frame frame;
    for (;;) {
      std::memset(&frame, 0, sizeof frame);
      // A wait that runs out, or fails, is simply tried again.
      if (sensor->ops->get_next_skeleton_frame(sensor, frame_wait_ms, &frame) < 0) continue;
      const skeleton_sample sample = pack_skeleton_sample(frame);
      // Time stamp 0.0: the library stamps the sample with its own clock.
      outlet.push_sample(sample, 0.0, true);
    }
  } catch (const std::exception& e) {
    // Leaving the try block has destroyed the sample, the outlet and the declaration, in
    // that order, before the report is written.
    std::cerr << "Error trying to stream from sensor " << sensor_index << ": " << e.what()
              << std::endl;
  }
}

}  // namespace orvessa
