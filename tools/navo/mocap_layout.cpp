/*
 * Works out which channels of a stream carry which joint of which person, then uses that to turn a
 * sample into people with positions in meters. read_mocap_layout walks the described channels in
 * order, collects them in partial blocks and keeps the joints that have all three position
 * channels; gaps and unknown units are reported in problems rather than thrown. read_people needs
 * that layout and a sample indexed by channel, and works from the stored indices and scales
 * without looking at the description again.
 */
#include "mocap_layout.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace navo_cli {
namespace {

// Returns meters per unit of a position channel, or nothing for a unit we do not know.
std::optional<double> meters_per(std::string unit) {
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With a unit of blanks only, find_first_not_of returns npos and the whole text is erased; it
  // then matches the "" entry and counts as meters. " MM " becomes "mm" and gives 0.001.
  unit.erase(0, unit.find_first_not_of(" \t"));
  unit.erase(unit.find_last_not_of(" \t") + 1);
  static const std::pair<const char*, double> units[] = {{"", 1},
                                                         {"m", 1},
                                                         {"meter", 1},
                                                         {"meters", 1},
                                                         {"metre", 1},
                                                         {"metres", 1},
                                                         {"cm", 0.01},
                                                         {"centimeter", 0.01},
                                                         {"centimeters", 0.01},
                                                         {"centimetre", 0.01},
                                                         {"centimetres", 0.01},
                                                         {"mm", 0.001},
                                                         {"millimeter", 0.001},
                                                         {"millimeters", 0.001},
                                                         {"millimetre", 0.001},
                                                         {"millimetres", 0.001}};
  for (const auto& [name, scale] : units) {
    if (unit == name) return scale;
  }
  return std::nullopt;
}

// The axis a channel type names: 0, 1, 2 for a position, 3 for the confidence, -1 for none.
int axis_of(const std::string& type) {
  if (type == "PositionX") return 0;
  if (type == "PositionY") return 1;
  if (type == "PositionZ") return 2;
  if (type == "Confidence") return 3;
  return -1;
}

bool names_quality_flags(std::string label) {
  for (auto& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return label.find("qualityflags") != std::string::npos;
}

// A joint while its channels are being collected: each axis seen or not.
struct partial_joint {
  std::string label;
  std::optional<std::size_t> axes[4];
  double scale[3] = {1.0, 1.0, 1.0};
};
// A block being collected. by_label maps a marker to its place in joints, so a joint's channels
// need not be adjacent; only complete joints move on into block.joints.
struct partial_block {
  std::vector<partial_joint> joints;
  std::map<std::string, std::size_t> by_label;
  mocap_block block;
};

}  // namespace

mocap_layout read_mocap_layout(const navo::stream_info& info) {
  mocap_layout layout;
  std::map<std::string, std::size_t> marker_order;
  for (auto m = info.desc().child("setup").child("markers").child("marker"); m;
       m = m.next_sibling("marker")) {
    const std::string label = m.child_value("label");
    // emplace keeps the first entry of a repeated label and leaves the size alone, so markers A,
    // B, A, C give A rank 0, B rank 1 and C rank 2.
    if (!label.empty()) marker_order.emplace(label, marker_order.size());
  }

  std::vector<partial_block> blocks;
  auto start_block = [&] { blocks.emplace_back(); };
  std::size_t index = 0;
  const auto count = static_cast<std::size_t>(info.channel_count());
  // index also advances for channels skipped by continue, so it stays the channel's position in a
  // sample. Channels described beyond channel_count are ignored.
  for (auto c = info.desc().child("channels").child("channel"); c && index < count;
       c = c.next_sibling("channel"), ++index) {
    const std::string type = c.child_value("type");
    const std::string marker = c.child_value("marker");
    const std::string label = c.child_value("label");
    const int axis = axis_of(type);
    if (axis >= 0 && !marker.empty()) {
      if (blocks.empty()) start_block();
      {
        auto& b = blocks.back();
        const auto found = b.by_label.find(marker);
        // The same axis of the same marker again means that the next person begins. The reference
        // b ends with this scope because start_block may move the blocks in memory, so the last
        // block is looked up again below.
        if (found != b.by_label.end() && b.joints[found->second].axes[axis]) start_block();
      }
      auto& b = blocks.back();
      auto [at, inserted] = b.by_label.emplace(marker, b.joints.size());
      if (inserted) b.joints.push_back(partial_joint{marker, {}, {1.0, 1.0, 1.0}});
      auto& joint = b.joints[at->second];
      joint.axes[axis] = index;
      if (axis < 3) {
        if (const auto scale = meters_per(c.child_value("unit"))) {
          joint.scale[axis] = *scale;
        } else {
          layout.problems.push_back("channel " + std::to_string(index) + " (" + label +
                                    "): unknown unit \"" + c.child_value("unit") +
                                    "\", read as meters");
        }
      }
    } else if (type == "TrackingId") {
      // A second tracking id also begins a new block, so the id may stand before or after a
      // person's joints.
      if (blocks.empty() || blocks.back().block.tracking_id) start_block();
      blocks.back().block.tracking_id = index;
    } else if (names_quality_flags(label)) {
      if (blocks.empty()) start_block();
      // Further quality channels of a block neither replace the first nor begin a new block, but
      // they still join its channel list below.
      if (!blocks.back().block.quality_flags) blocks.back().block.quality_flags = index;
    } else {
      continue;
    }
    blocks.back().block.channels.push_back(index);
  }

  for (std::size_t n = 0; n < blocks.size(); ++n) {
    auto& b = blocks[n];
    for (const auto& j : b.joints) {
      // The channels of a joint left out here stay in block.channels, so they still count when
      // read_people decides whether somebody is there.
      if (!j.axes[0] || !j.axes[1] || !j.axes[2]) {
        layout.problems.push_back("person " + std::to_string(n) + ", " + j.label +
                                  ": not every position channel is there");
        continue;
      }
      mocap_joint joint;
      joint.label = j.label;
      joint.x = *j.axes[0];
      joint.y = *j.axes[1];
      joint.z = *j.axes[2];
      std::copy(std::begin(j.scale), std::end(j.scale), joint.scale);
      joint.confidence = j.axes[3];
      b.block.joints.push_back(std::move(joint));
    }
    // Joints in the markers' order, then those the markers do not name, as they came.
    std::stable_sort(b.block.joints.begin(), b.block.joints.end(),
                     [&](const mocap_joint& a, const mocap_joint& c) {
                       const auto rank = [&](const std::string& l) {
                         const auto f = marker_order.find(l);
                         return f == marker_order.end() ? std::numeric_limits<std::size_t>::max()
                                                        : f->second;
                       };
                       return rank(a.label) < rank(c.label);
                     });
    if (!b.block.joints.empty()) layout.blocks.push_back(std::move(b.block));
  }
  if (layout.blocks.empty())
    layout.problems.push_back("no channel names a marker and a position type");
  return layout;
}

std::vector<mocap_person> read_people(const mocap_layout& layout,
                                      const std::vector<float>& values) {
  std::vector<mocap_person> people;
  // A sample shorter than the layout expects reads as zeros instead of past its end.
  const auto value = [&](std::size_t i) { return i < values.size() ? values[i] : 0.0f; };
  for (std::size_t n = 0; n < layout.blocks.size(); ++n) {
    const auto& b = layout.blocks[n];
    // A block is skipped only when each of its channels is exactly zero; a NaN or a nonzero
    // tracking id alone makes it a person.
    if (std::all_of(b.channels.begin(), b.channels.end(),
                    [&](std::size_t i) { return value(i) == 0.0f; })) {
      continue;
    }
    mocap_person p;
    p.block = n;
    p.tracking_id =
        b.tracking_id ? static_cast<double>(value(*b.tracking_id)) : static_cast<double>(n);
    if (b.quality_flags) {
      // Converting a float that int cannot hold is undefined, so NaN, infinity, negative values
      // and anything from 65536 up give 0 instead; 3.0 gives 3.
      const float flags = value(*b.quality_flags);
      p.quality_flags =
          std::isfinite(flags) && flags >= 0.0f && flags < 65536.0f ? static_cast<int>(flags) : 0;
    }
    p.joints.reserve(b.joints.size());
    for (const auto& j : b.joints) {
      const auto scaled = [&](std::size_t i, double scale) {
        // Values already in meters pass through untouched; others are multiplied as double and
        // then rounded to float, so 1500 mm becomes 1.5.
        return scale == 1.0 ? value(i) : static_cast<float>(static_cast<double>(value(i)) * scale);
      };
      p.joints.push_back({scaled(j.x, j.scale[0]), scaled(j.y, j.scale[1]), scaled(j.z, j.scale[2]),
                          j.confidence ? value(*j.confidence) : 1.0f});
    }
    people.push_back(std::move(p));
  }
  return people;
}

}  // namespace navo_cli
