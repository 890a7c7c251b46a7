#pragma once

// Where a BVH motion puts its joints: forward kinematics over the hierarchy.

#include <cstddef>
#include <vector>

#include "bvh_parse.hpp"

namespace orvessa::sensor::replay::bvh {

// Returns every joint's position in frame f (forward kinematics), in the file's units and axes;
// with f == motion::frame_count, the rest pose (every channel zero).
std::vector<vec3> pose(const motion& m, std::size_t f);

}  // namespace orvessa::sensor::replay::bvh
