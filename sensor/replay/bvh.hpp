#pragma once

// BVH motion capture, the text format optical capture systems export: a HIERARCHY of joints,
// each with an OFFSET from its parent and a CHANNELS line naming its own position and rotation
// channels in the order they apply, then MOTION with "Frames:", "Frame Time:" and one line of
// channel values per frame. Rotations are Euler angles in degrees; a joint's rotation is the
// product of its rotation channels in the order its CHANNELS line lists them.
//
// The replay plays a BVH file as one person in three steps, one unit each: the text becomes a
// motion (bvh_parse.hpp), forward kinematics gives every joint's place (bvh_kinematics.hpp),
// and the joints our tracker knows are picked by name, the whole take scaled to meters and
// put in front of the camera so that it stays inside the fields of view (bvh_retarget.hpp).

#include "bvh_kinematics.hpp"
#include "bvh_parse.hpp"
#include "bvh_retarget.hpp"
