#include "skeleton_sample.hpp"

namespace orvessa {

const std::array<const char*, joint_count> joint_names = {
    "HipCenter",     "Spine",      "ShoulderCenter", "Head",       "ShoulderLeft",
    "ElbowLeft",     "WristLeft",  "HandLeft",       "ShoulderRight", "ElbowRight",
    "WristRight",    "HandRight",  "HipLeft",        "KneeLeft",   "AnkleLeft",
    "FootLeft",      "HipRight",   "KneeRight",      "AnkleRight", "FootRight"};

namespace {

void pack_entry(const skeleton_entry& entry, float* block) {
  for (int j = 0; j < joint_count; ++j) {
    const joint_position& p = entry.joints[j];
    block[4 * j] = p.x;
    block[4 * j + 1] = p.y;
    block[4 * j + 2] = p.z;
    block[4 * j + 3] = static_cast<float>(entry.joint_levels[j] * 0.5);
  }
  // Unsigned to float: the nearest float, so ids of 2^31 and above stay positive.
  block[80] = static_cast<float>(entry.tracking_id);
  block[81] = static_cast<float>(entry.quality_flags);
}

}  // namespace

skeleton_sample pack_skeleton_sample(const skeleton_frame& frame) {
  skeleton_sample sample(sample_channel_count, 0.0f);
  int block = 0;
  for (const skeleton_entry& entry : frame.entries) {
    if (entry.tracking_state != SKELETON_TRACKED) continue;
    // The sample has room for two skeletons; a third tracked entry in one frame is left out
    // rather than written past channel 163.
    if (block == block_count) break;
    pack_entry(entry, sample.data() + block * block_channel_count);
    ++block;
  }
  return sample;
}

}  // namespace orvessa
