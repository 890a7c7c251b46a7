#pragma once

// The twenty joints of a tracked skeleton, for runtimes and programs written in C++: which
// joint each index of skeleton_entry::joints and skeleton_entry::joint_levels (runtime.hpp)
// holds, and the joint's name, which is the label the stream's description gives its marker
// and the stem of its channels' labels ("Head" -> "Head_X").

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "sensor/runtime.hpp"

namespace orvessa::sensor {

// A joint, numbered as skeleton_entry::joints holds it.
enum class joint : int {
  hip_center,
  spine,
  shoulder_center,  // the base of the neck
  head,
  shoulder_left,
  elbow_left,
  wrist_left,
  hand_left,
  shoulder_right,
  elbow_right,
  wrist_right,
  hand_right,
  hip_left,
  knee_left,
  ankle_left,
  foot_left,
  hip_right,
  knee_right,
  ankle_right,
  foot_right,
};

inline constexpr std::size_t joint_count = SKELETON_JOINT_COUNT;

// Returns the joint's index into skeleton_entry::joints and joint_levels.
constexpr std::size_t joint_index(joint j) {
  return static_cast<std::size_t>(j);
}

// Every joint, in index order.
inline constexpr std::array<joint, joint_count> all_joints = {
    joint::hip_center,     joint::spine,       joint::shoulder_center, joint::head,
    joint::shoulder_left,  joint::elbow_left,  joint::wrist_left,      joint::hand_left,
    joint::shoulder_right, joint::elbow_right, joint::wrist_right,     joint::hand_right,
    joint::hip_left,       joint::knee_left,   joint::ankle_left,      joint::foot_left,
    joint::hip_right,      joint::knee_right,  joint::ankle_right,     joint::foot_right};

namespace detail {
constexpr bool in_index_order() {
  for (std::size_t i = 0; i < joint_count; ++i) {
    if (joint_index(all_joints[i]) != i) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::in_index_order(), "all_joints lists the joints in index order");

// The joints' names, in index order.
inline constexpr std::array<const char*, joint_count> joint_names = {
    "HipCenter",  "Spine",     "ShoulderCenter", "Head",          "ShoulderLeft",
    "ElbowLeft",  "WristLeft", "HandLeft",       "ShoulderRight", "ElbowRight",
    "WristRight", "HandRight", "HipLeft",        "KneeLeft",      "AnkleLeft",
    "FootLeft",   "HipRight",  "KneeRight",      "AnkleRight",    "FootRight"};

// Returns the joint's name, "HipCenter" to "FootRight".
constexpr const char* joint_name(joint j) {
  return joint_names[joint_index(j)];
}

// Returns the joint with that name (compared exactly), or nothing.
constexpr std::optional<joint> joint_named(std::string_view name) {
  for (const joint j : all_joints) {
    if (name == joint_name(j)) return j;
  }
  return std::nullopt;
}

// The four joints of a limb, from the body out: an arm's shoulder, elbow, wrist and hand, or a
// leg's hip, knee, ankle and foot.
using limb = std::array<joint, 4>;
inline constexpr limb left_arm = {joint::shoulder_left, joint::elbow_left, joint::wrist_left,
                                  joint::hand_left};
inline constexpr limb right_arm = {joint::shoulder_right, joint::elbow_right, joint::wrist_right,
                                   joint::hand_right};
inline constexpr limb left_leg = {joint::hip_left, joint::knee_left, joint::ankle_left,
                                  joint::foot_left};
inline constexpr limb right_leg = {joint::hip_right, joint::knee_right, joint::ankle_right,
                                   joint::foot_right};

}  // namespace orvessa::sensor
