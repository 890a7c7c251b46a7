#pragma once

// Which channels of a Mocap stream hold which joint of which person, read from the stream's
// description document: each channel's marker, type, label and unit, joints in the order of
// the markers. The page's viewer reads the same layout in viewer/layout.js.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "navo/stream_info.hpp"

namespace navo_cli {

struct mocap_joint {
  std::string label;                  // the marker, "HipCenter"
  std::size_t x = 0, y = 0, z = 0;    // channel indices of the position
  double scale[3] = {1.0, 1.0, 1.0};  // meters per unit of x, y, z
  std::optional<std::size_t> confidence;
};

// One block of the sample: the channels one tracked person fills.
struct mocap_block {
  std::vector<mocap_joint> joints;
  std::optional<std::size_t> tracking_id;
  std::optional<std::size_t> quality_flags;
  std::vector<std::size_t> channels;  // every channel of the block, to tell nobody (all zeros)
};

struct mocap_layout {
  std::vector<mocap_block> blocks;
  std::vector<std::string> problems;  // what could not be read, for a warning
};

// Returns the blocks of the declaration's channels. A block is told from the next one by a
// joint or tracking id seen again; a joint lacking one of its position channels is left out
// (and named in problems). No channel naming a marker and a position type: no blocks.
mocap_layout read_mocap_layout(const navo::stream_info& info);

// One person as a sample carries them, positions in meters.
struct mocap_person {
  std::size_t block = 0;
  double tracking_id = 0.0;  // the block's number when the layout has no tracking id channel
  int quality_flags = 0;
  struct joint {
    float x, y, z, confidence;  // confidence 1 when the layout has no confidence channel
  };
  std::vector<joint> joints;  // in the block's joint order
};

// Returns the people a sample holds: every block with a channel that is not zero.
std::vector<mocap_person> read_people(const mocap_layout& layout, const std::vector<float>& values);

}  // namespace navo_cli
