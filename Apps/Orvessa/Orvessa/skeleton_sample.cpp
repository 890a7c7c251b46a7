#include "skeleton_sample.hpp"

namespace orvessa {

namespace {

void pack_entry(const skeleton_entry& entry, float* block) {
  for (const sensor::joint j : sensor::all_joints) {
    const std::size_t i = sensor::joint_index(j);
    const joint_position& p = entry.joints[i];
    float* channels = block + channels_per_joint * i;
    channels[0] = p.x;
    channels[1] = p.y;
    channels[2] = p.z;
    channels[3] = static_cast<float>(entry.joint_levels[i] * 0.5);
  }
  // Unsigned to float: the nearest float, so ids of 2^31 and above stay positive.
  block[tracking_id_channel] = static_cast<float>(entry.tracking_id);
  block[quality_flags_channel] = static_cast<float>(entry.quality_flags);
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
