#pragma once

// The layout every consumer of the stream relies on: one sample is 164 floats, two blocks of
// 82, one block per tracked skeleton. Within a block, joint j takes channels 4j to 4j + 3
// (x, y, z in meters, then confidence = tracking level * 0.5), channel 80 the tracking id and
// channel 81 the quality flags, both as the nearest float.

#include <cstdint>
#include <vector>

#include "sensor/joints.hpp"
#include "sensor/runtime.hpp"

namespace orvessa {

inline constexpr std::int32_t channels_per_joint = 4;
inline constexpr std::int32_t tracking_id_channel =
    channels_per_joint * static_cast<std::int32_t>(sensor::joint_count);
inline constexpr std::int32_t quality_flags_channel = tracking_id_channel + 1;
inline constexpr std::int32_t block_channel_count = quality_flags_channel + 1;
inline constexpr std::int32_t block_count = 2;
inline constexpr std::int32_t sample_channel_count = block_channel_count * block_count;
static_assert(block_channel_count == 82 && sample_channel_count == 164);

// One sample of the stream, sample_channel_count values.
using skeleton_sample = std::vector<float>;

// Returns the sample for one frame: the entries whose tracking state is SKELETON_TRACKED fill
// the blocks in entry order; entries past the second tracked one are left out, and a block no
// tracked entry fills holds zeros.
skeleton_sample pack_skeleton_sample(const skeleton_frame& frame);

}  // namespace orvessa
