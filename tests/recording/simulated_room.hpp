#pragma once

// A recording of the simulator's room (two people coming and going, moving between the two
// blocks of a sample) as Orvessa publishes it, for the tests and checks of `navo export --bvh`.

#include <filesystem>
#include <vector>

#include "description.hpp"
#include "navo/stream_info.hpp"
#include "recording/writer.hpp"
#include "scene.hpp"
#include "skeleton_sample.hpp"

namespace navo_test {

inline constexpr double room_frame_time = 1.0 / 30;

// Writes `frames` frames of the room (scene seed 7) as the stream Orvessa0, frame n stamped
// 1000 + n / 30, into a new recording at path; returns the samples written.
inline std::vector<orvessa::skeleton_sample> record_simulated_room(
    const std::filesystem::path& path, int frames) {
  navo::stream_info info("Orvessa0", "Mocap", orvessa::sample_channel_count, 30.0,
                         navo::channel_format_t::float32, "orvessa-sim-0");
  orvessa::describe_skeleton_stream(info);
  recording::writer w(path, false, {"h", "1", "simulated room", 0.0});
  const auto id = w.add_stream({"Orvessa0", "Mocap", orvessa::sample_channel_count, 30.0, "float32",
                                "orvessa-sim-0", "uid", "h", info.as_xml()});
  orvessa::sensor::sim::scene room(7, 2);
  skeleton_frame frame{};
  std::vector<orvessa::skeleton_sample> samples;
  for (int n = 0; n < frames; ++n) {
    room.render(n, frame);
    samples.push_back(orvessa::pack_skeleton_sample(frame));
    w.add_sample(id, n, 1000.0 + n * room_frame_time, samples.back().data(),
                 samples.back().size() * sizeof(float));
  }
  w.close(1.0);
  return samples;
}

}  // namespace navo_test
