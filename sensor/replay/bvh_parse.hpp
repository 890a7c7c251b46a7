#pragma once

// The BVH file as it is written: its hierarchy of joints and its frames of channel values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Returns whether two keywords or joint names are the same: files in the wild vary in their
// ASCII case.
bool same_word(std::string_view a, std::string_view b);

// Throws config_error "NAME:LINE: what".
[[noreturn]] void fail_at(const std::string& name, int line, const std::string& what);

}  // namespace orvessa::sensor::replay::bvh
