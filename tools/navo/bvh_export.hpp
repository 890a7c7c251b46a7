#pragma once

// `navo export --bvh`: the people of a recorded skeleton stream as BVH motion capture, one
// file per tracked person (tracking id).
//
// Each file's skeleton is the twenty tracked joints with the person's median bone lengths,
// in meters, y up, the person facing +z at rest (a T-pose: arms along x, legs down, feet
// forward). Joints where the tracker's skeleton branches (the hips, the base of the neck) get
// a joint of length zero per branch, so that every bone is aimed on its own. Each frame's
// rotations are solved from the joint positions: a bone is turned the shortest way from its
// rest direction to where the recording has it. What positions cannot tell is not invented:
// a bone's twist about its own length is not in them (a forearm turned palm up or down looks
// the same), so each bone carries its parent's twist; the hips and the base of the neck take
// their turn from the line between the hips or the shoulders. Bone lengths are the median,
// so a tracker whose bones stretch from frame to frame comes back with each bone in its
// recorded direction at its median length. Confidences, tracking levels and quality flags
// have no place in BVH and are left out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "mat_export.hpp"
#include "recording/reader.hpp"
#include "sensor/joints.hpp"

namespace navo_cli {

// One person at one moment: the twenty joints in the tracker's order, meters in camera
// space (x across the view, y up, z away from the camera).
struct timed_pose {
  double stamp = 0;
  std::array<std::array<double, 3>, orvessa::sensor::joint_count> joints{};
};

// Returns the BVH text of a person seen in poses (in stamp order, at least one): frames at
// the median interval of the stamps (fallback_frame_time when there is no interval), each
// frame the poses interpolated linearly at its time.
std::string bvh_text(const std::vector<timed_pose>& poses, double fallback_frame_time);

// Writes one BVH file per tracked person of each selected skeleton stream into dir (made if
// missing), named "<stream id>-<stream name>-<tracking id>.bvh", unless one exists and not
// force. Prints each path to out. Samples that do not fit their stream's channels are left
// out, counted on err and their number returned. Throws command_failed when no stream holds
// a skeleton.
std::int64_t write_bvh(const recording::reader& rec, const export_selection& selection,
                       const std::filesystem::path& dir, bool force, std::ostream& out,
                       std::ostream& err);

}  // namespace navo_cli
