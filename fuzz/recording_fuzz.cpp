// Recordings the replay reads, one format per target (RECORDING_FORMAT): reading never
// crashes, and a recording it takes is one the replay can play: frames from time 0 on, in
// order at least a camera's shortest step apart, no longer than the replay's clock counts,
// every joint a finite point, a motion capture take inside the camera's view, and frame
// times the replay's player takes as they are.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "player.hpp"
#include "recording.hpp"
#include "sensor_base.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvessa::sensor;
  const std::string text(reinterpret_cast<const char*>(data), size);
  replay::recording rec;
  try {
    rec = replay::parse_recording_as(RECORDING_FORMAT, text, "fuzz");
  } catch (const config_error&) {
    return 0;
  }
  if (rec.frames.empty() || rec.frames.front().time_s != 0) std::abort();
  if (!replay::is_camera_step(rec.step_s) || !std::isfinite(rec.loop_s())) std::abort();
  if (rec.frames.back().time_s > replay::max_duration_s) std::abort();
  for (std::size_t i = 0; i < rec.frames.size(); ++i) {
    if (i > 0 && !replay::is_camera_step(rec.frames[i].time_s - rec.frames[i - 1].time_s))
      std::abort();
    for (const joint_position& p : rec.frames[i].joints) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) std::abort();
      if (rec.format == "bvh" && clipped_edges(p) != 0) std::abort();
    }
  }
  try {
    const replay::timeline line(rec);
    if (line.frame_count() != static_cast<std::int64_t>(rec.frames.size())) std::abort();
  } catch (const config_error&) {
    std::abort();
  }
  return 0;
}
