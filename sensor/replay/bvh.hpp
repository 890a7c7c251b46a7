#pragma once

// BVH motion capture, the text format optical capture systems export: a HIERARCHY of joints,
// each with an OFFSET from its parent and a CHANNELS line naming its own position and rotation
// channels in the order they apply, then MOTION with "Frames:", "Frame Time:" and one line of
// channel values per frame. Rotations are Euler angles in degrees; a joint's rotation is the
// product of its rotation channels in the order its CHANNELS line lists them.
//
// The replay plays a BVH file as one person: forward kinematics gives every joint's place, the
// joints our tracker knows are picked by name (retarget()), and the whole take is scaled to
// meters and put in front of the camera so that it stays inside the fields of view.

#include <cstddef>
#include <string>
#include <vector>

#include "recording.hpp"

namespace orvessa::sensor::replay::bvh {

enum class channel { x_position, y_position, z_position, x_rotation, y_rotation, z_rotation };

struct vec3 {
  double x = 0, y = 0, z = 0;
};

struct joint {
  std::string name;               // "End Site" for an end site
  int parent = -1;                // index into motion::joints, -1 for a root
  int line = 0;                   // the line that declares it
  vec3 offset;                    // from the parent, in the file's units
  std::vector<channel> channels;  // in the order of its CHANNELS line
  std::size_t first = 0;          // where its values start in a frame's line
};

struct motion {
  std::vector<joint> joints;  // every parent before its children
  int hierarchy_line = 0;     // the line of the first ROOT
  std::size_t channel_count = 0;
  double frame_time_s = 0;
  std::size_t frame_count = 0;
  std::vector<double> values;  // frame_count lines of channel_count values

  const double* frame(std::size_t f) const { return values.data() + f * channel_count; }
};

// Parses BVH text; `name` is used in messages. A missing "Frames:" line is counted from the
// frame lines, a missing "Frame Time:" is 1/30 s, and either may repeat when it agrees.
// Throws config_error "NAME:LINE: what is wrong" for text it cannot read.
motion parse(const std::string& text, const std::string& name);

// Returns every joint's position in frame f (forward kinematics), in the file's units and axes;
// with f == motion::frame_count, the rest pose (every channel zero).
std::vector<vec3> pose(const motion& m, std::size_t f);

// Returns the twenty joints of each frame, in meters in camera space: the subject turned to
// face the camera at the first frame and placed where every joint of every frame is in view.
// Throws config_error "NAME:LINE: ..." (the ROOT's line) when a joint we need has no match.
std::vector<recorded_frame> retarget(const motion& m, const std::string& name);

}  // namespace orvessa::sensor::replay::bvh
