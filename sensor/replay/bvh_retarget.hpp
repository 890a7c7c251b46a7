#pragma once

// A BVH motion as our tracker would have seen it: its joints matched to ours by name.

#include <string>
#include <vector>

#include "bvh_parse.hpp"
#include "recording.hpp"

namespace orvessa::sensor::replay::bvh {

// Returns the twenty joints of each frame, in meters in camera space: the subject turned to
// face the camera at the first frame and placed where every joint of every frame is in view.
// Throws config_error "NAME:LINE: ..." (the ROOT's line) when a joint we need has no match.
std::vector<recorded_frame> retarget(const motion& m, const std::string& name);

}  // namespace orvessa::sensor::replay::bvh
