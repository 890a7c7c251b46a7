// Recordings made by `navo record` of our own skeleton stream: every sample becomes a whole
// frame again, both people with their positions, tracking levels, ids and quality flags as
// the program packed them, at the times the samples were stamped.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "number_text.hpp"
#include "recording.hpp"
#include "recording/reader.hpp"
#include "recording/values.hpp"
#include "sensor/joints.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay {
namespace {

// The sample layout the program publishes: two blocks of 20 joints (x, y, z, confidence),
// a tracking id and quality flags each.
constexpr std::size_t tracking_id_value = 4 * joint_count;
constexpr std::size_t quality_flags_value = tracking_id_value + 1;
constexpr std::int32_t block_values = quality_flags_value + 1;
constexpr std::int32_t sample_values = 2 * block_values;

bool is_skeleton_stream(const ::recording::stream_record& s) {
  return s.type == "Mocap" && s.channel_count == sample_values && s.channel_format == "float32";
}

// Unpacks one block into an entry; a block of zeros is nobody.
skeleton_entry unpack_block(const char* p) {
  skeleton_entry e{};
  float v[block_values];
  std::memcpy(v, p, sizeof v);
  if (std::all_of(std::begin(v), std::end(v),
                  [](float x) { return x == 0.0f && !std::signbit(x); })) {
    return e;
  }
  e.tracking_state = SKELETON_TRACKED;
  for (std::size_t j = 0; j < joint_count; ++j) {
    const float* channels = v + 4 * j;
    e.joints[j] = {channels[0], channels[1], channels[2], 1.0f};
    e.joint_levels[j] = static_cast<std::int32_t>(channels[3] * 2.0f);
  }
  e.tracking_id = static_cast<std::uint32_t>(v[tracking_id_value]);
  e.quality_flags = static_cast<std::uint32_t>(v[quality_flags_value]);
  return e;
}

// Says what is wrong with a step between two stamps that is no camera's.
std::string step_text(double step_s) {
  if (step_s == 0) return "its stamp is the one before's again";
  if (step_s < 0) return "its stamp goes back " + number_text(-step_s) + " s";
  return "its stamp comes " + number_text(step_s) +
         " s after the one before; a camera takes at least " + number_text(min_step_s) + " s";
}

}  // namespace

bool is_navo_recording(const std::string& path) {
  // Only a regular file is looked into: opening a FIFO would wait for a writer, and the
  // text readers say what is wrong with anything else.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == sizeof head && std::memcmp(head, "SQLite format 3", 16) == 0;
}

recording read_navo_recording(const std::string& path) {
  try {
    const ::recording::reader file(path);
    const auto& streams = file.streams();
    const auto it = std::find_if(streams.begin(), streams.end(), is_skeleton_stream);
    if (it == streams.end()) {
      throw config_error(path + ": no skeleton stream in the recording (type Mocap, " +
                         std::to_string(sample_values) + " float32 channels)");
    }
    recording rec;
    rec.format = "navo_recording";
    rec.name = path.substr(path.find_last_of('/') + 1);
    rec.has_levels = true;
    double first = 0;
    double previous = 0;
    file.for_each_sample(it->id, [&](const ::recording::sample_row& row) {
      const std::string where = path + ": the sample at position " + std::to_string(row.position);
      if (row.values.size() != sample_values * sizeof(float)) {
        throw config_error(where + " holds " + std::to_string(row.values.size()) +
                           " bytes, not the " + std::to_string(sample_values * sizeof(float)) +
                           " of its " + std::to_string(sample_values) + " float32 channels");
      }
      if (!std::isfinite(row.stamp)) throw config_error(where + " has no finite time stamp");
      if (rec.frames.empty()) {
        first = row.stamp;
      } else if (!is_camera_step(row.stamp - previous)) {
        throw config_error(where + ": " + step_text(row.stamp - previous));
      }
      previous = row.stamp;
      recorded_frame f;
      f.time_s = row.stamp - first;
      if (!(f.time_s <= max_duration_s))
        throw config_error(path + ": the recording lasts more than a week");
      rec.frames.push_back(f);
      rec.whole_frames.push_back({unpack_block(row.values.data()),
                                  unpack_block(row.values.data() + block_values * sizeof(float))});
    });
    if (rec.frames.empty()) throw config_error(path + ": the skeleton stream holds no samples");
    // One sample: a step of the declared rate, within what a camera can do.
    const double single = it->nominal_srate > 0
                              ? std::clamp(1.0 / it->nominal_srate, min_step_s, max_frame_time_s)
                              : 1.0 / 30;
    rec.step_s = median_step_s(rec.frames, single);
    return rec;
  } catch (const ::recording::error& e) {
    throw config_error(e.what());
  }
}

}  // namespace orvessa::sensor::replay
