#pragma once

// Recordings of real people that the replay runtime plays back. Three text formats are read,
// recognised by their content, all with twenty joints in camera space, meters:
//
//   kinder_gator  CSV with a header "Timestamp,HipCenterX,...,FootRightZ,..."; one row per
//                 frame, the time stamp in milliseconds; joints already in our order
//   utkinect      61 numbers a line: a frame index at 30 per second, then x y z of twenty
//                 joints in our order; a repeated index is a second estimate and is skipped
//   msr_action3d  4 numbers a line (x y z confidence), twenty lines a frame, 15 frames a
//                 second, joints in that dataset's own order; the confidence gives the level
//   bvh           motion capture ("HIERARCHY" first), retargeted onto our joints (bvh.hpp),
//                 at the file's frame time
//
// None but msr_action3d records tracking levels; for the others the replay synthesises them.
//
// A recording made by `navo record` of our own stream (navo_recording.cpp) holds whole
// frames instead: up to two people each, played exactly as they were recorded.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor/runtime.hpp"

namespace orvessa::sensor::replay {

// One recorded skeleton: when (seconds after the first) and where its joints were.
struct recorded_frame {
  double time_s = 0;
  std::array<joint_position, SKELETON_JOINT_COUNT> joints{};
  std::array<std::int32_t, SKELETON_JOINT_COUNT> levels{};  // valid when has_levels
};

struct recording {
  std::string name;    // the file name without its folders
  std::string format;  // "kinder_gator", "utkinect", "msr_action3d" or "bvh"
  bool has_levels = false;
  std::vector<recorded_frame> frames;  // at least one, times increasing, the first at 0
  // From a navo recording: both entries of each frame as recorded, beside `frames` (whose
  // joints are then unused); empty for the other formats.
  std::vector<std::array<skeleton_entry, 2>> whole_frames;
  double step_s = 0;  // the usual time between frames (the median step)

  // Returns the time from the first frame to where a loop starts again: one step past the
  // last frame.
  double loop_s() const { return frames.back().time_s + step_s; }
};

// The longest recording the replay plays: its frame clock counts nanoseconds in 64 bits.
inline constexpr double max_duration_s = 7 * 24 * 3600.0;

// The shortest step between two frames the replay plays, 1 ms: no camera or motion capture
// system whose takes it reads delivers more than 1000 frames a second, and a file that says
// otherwise would have the sensor send samples as fast as it can.
inline constexpr double min_step_s = 0.001;
// The longest frame time a BVH file may declare.
inline constexpr double max_frame_time_s = 10;

// Returns whether step_s, taken to the whole microsecond (times a file gives in decimal
// fractions come back from a subtraction a little above or below), is at least min_step_s.
bool is_camera_step(double step_s);

// Returns the median of the steps between the frames' times (the upper one of an even count),
// or `single` when there is only one frame.
double median_step_s(const std::vector<recorded_frame>& frames, double single);

// Parses a recording's text; `name` is used in messages.
// Throws config_error "NAME:LINE: what is wrong" for text it cannot read.
recording parse_recording(const std::string& text, const std::string& name);

// Returns the format the text is in (recording::format), or "" for none the replay reads.
std::string recording_format(const std::string& text);

// Parses the text as that format, whatever it looks like (parse_recording() once it has
// recognised it). Throws as parse_recording() does.
recording parse_recording_as(const std::string& format, const std::string& text,
                             const std::string& name);

// Reads and parses the file. Throws config_error naming the file (and the line, for text it
// cannot read).
recording read_recording(const std::string& path);

// Returns true when the file is an SQLite database, as navo recordings are.
bool is_navo_recording(const std::string& path);
// Reads the first skeleton stream of a navo recording. Throws config_error naming the file.
recording read_navo_recording(const std::string& path);

}  // namespace orvessa::sensor::replay
