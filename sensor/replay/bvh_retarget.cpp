#include "bvh_retarget.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "bvh_kinematics.hpp"
#include "sensor/joints.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay::bvh {
namespace {

// Which joint of a BVH skeleton stands for each of ours, by the names the common skeleton
// conventions give it, in order of preference. ShoulderCenter, the base of the neck, is the
// joint named Neck where there is one (it is where `navo export --bvh` puts it), or else the
// midpoint of the two shoulders.
struct target {
  sensor::joint ours;
  std::array<const char*, 4> names;
};
using J = sensor::joint;
const target targets[] = {
    {J::hip_center, {"Hips", "Hip", "Pelvis"}},
    {J::spine, {"Spine", "Chest"}},
    {J::head, {"Head"}},
    {J::shoulder_left, {"LeftArm", "LeftShoulder"}},
    {J::elbow_left, {"LeftForeArm", "LeftElbow"}},
    {J::wrist_left, {"LeftHand", "LeftWrist"}},
    {J::hand_left, {"LeftHandIndex1", "LFingers", "LeftFingerBase", "lhand"}},
    {J::shoulder_right, {"RightArm", "RightShoulder"}},
    {J::elbow_right, {"RightForeArm", "RightElbow"}},
    {J::wrist_right, {"RightHand", "RightWrist"}},
    {J::hand_right, {"RightHandIndex1", "RFingers", "RightFingerBase", "rhand"}},
    {J::hip_left, {"LeftUpLeg", "LeftHip"}},
    {J::knee_left, {"LeftLeg", "LeftKnee"}},
    {J::ankle_left, {"LeftFoot", "LeftAnkle"}},
    {J::foot_left, {"LeftToeBase", "LeftToe"}},
    {J::hip_right, {"RightUpLeg", "RightHip"}},
    {J::knee_right, {"RightLeg", "RightKnee"}},
    {J::ankle_right, {"RightFoot", "RightAnkle"}},
    {J::foot_right, {"RightToeBase", "RightToe"}},
};

// Length units BVH files come in, as meters: CMU's capture units, centimeters, millimeters,
// inches and meters.
constexpr double units_m[] = {0.056444, 0.01, 0.001, 0.0254, 1.0};
constexpr double person_m = 1.7;  // how tall the unit makes the skeleton at rest

}  // namespace

std::vector<recorded_frame> retarget(const motion& m, const std::string& name) {
  const auto fail = [&](const std::string& what) { fail_at(name, m.hierarchy_line, what); };
  std::array<std::size_t, joint_count> source{};
  const auto neck = std::find_if(m.joints.begin(), m.joints.end(),
                                 [](const joint& j) { return same_word(j.name, "Neck"); });
  for (const target& t : targets) {
    std::string looked;
    bool found = false;
    for (const char* n : t.names) {
      if (n == nullptr) break;
      looked += looked.empty() ? n : std::string(" or ") + n;
      for (std::size_t j = 0; j < m.joints.size() && !found; ++j) {
        if (m.joints[j].name != "End Site" && same_word(m.joints[j].name, n)) {
          source[joint_index(t.ours)] = j;
          found = true;
        }
      }
      if (found) break;
    }
    if (!found) {
      fail(std::string("not a body the replay can map: no joint ") + looked + " for " +
           joint_name(t.ours));
    }
  }

  // The unit: the one that makes the skeleton at rest closest to a person's height.
  const auto rest = pose(m, m.frame_count);
  double height = 0;
  for (int axis = 0; axis < 3; ++axis) {
    double low = 0, high = 0;
    for (const auto& p : rest) {
      const double v = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
      low = std::min(low, v);
      high = std::max(high, v);
    }
    height = std::max(height, high - low);
  }
  if (!(height > 0)) fail("the skeleton at rest has no size");
  double scale = units_m[0];
  for (const double u : units_m) {
    if (std::abs(std::log(height * u / person_m)) < std::abs(std::log(height * scale / person_m))) {
      scale = u;
    }
  }

  auto between = [](const vec3& a, const vec3& b) {
    return vec3{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
  };
  std::vector<std::array<vec3, joint_count>> frames(m.frame_count);
  for (std::size_t f = 0; f < m.frame_count; ++f) {
    const auto all = pose(m, f);
    auto& ours = frames[f];
    for (const target& t : targets) ours[joint_index(t.ours)] = all[source[joint_index(t.ours)]];
    ours[joint_index(J::shoulder_center)] =
        neck != m.joints.end()
            ? all[static_cast<std::size_t>(neck - m.joints.begin())]
            : between(ours[joint_index(J::shoulder_left)], ours[joint_index(J::shoulder_right)]);
  }

  // Turn the take about the vertical so that the subject faces +z at the first frame: forward
  // is left (from the right hip to the left, or else shoulder to shoulder) across up.
  double fx = 0, fz = 0;
  for (const auto& [left, right] :
       {std::pair{J::hip_left, J::hip_right}, std::pair{J::shoulder_left, J::shoulder_right}}) {
    const vec3& l = frames[0][joint_index(left)];
    const vec3& rt = frames[0][joint_index(right)];
    fx = -(l.z - rt.z);
    fz = l.x - rt.x;
    if (std::hypot(fx, fz) > 1e-9 * height) break;
  }
  const double heading = std::hypot(fx, fz) > 1e-9 * height ? std::atan2(fx, fz) : 0.0;
  const double c = std::cos(heading), s = std::sin(heading);

  // To camera space: the camera looks along -z of the file at the subject, who then faces it
  // with their right at larger x, as a depth tracker reports.
  vec3 low{1e300, 1e300, 1e300}, high{-1e300, -1e300, -1e300};
  for (auto& frame : frames) {
    for (auto& p : frame) {
      const double x = p.x * c - p.z * s, z = p.x * s + p.z * c;
      p = {-x * scale, p.y * scale, -z * scale};
      low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
      high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
  }
  // The middle of everything the take covers goes on the optical axis at the camera's height,
  // as far away as the farthest-out joint needs to stay within 90% of each half field of view,
  // and no nearer than 2.5 m (no joint nearer than 1.5 m).
  const vec3 mid{(low.x + high.x) / 2, (low.y + high.y) / 2, (low.z + high.z) / 2};
  const double tan_h = 0.9 * std::tan(horizontal_fov_deg / 2 * M_PI / 180);
  const double tan_v = 0.9 * std::tan(vertical_fov_deg / 2 * M_PI / 180);
  double distance = 2.5;
  for (auto& frame : frames) {
    for (auto& p : frame) {
      p = {p.x - mid.x, p.y - mid.y, p.z - mid.z};
      distance =
          std::max({distance, std::abs(p.x) / tan_h - p.z, std::abs(p.y) / tan_v - p.z, 1.5 - p.z});
    }
  }

  std::vector<recorded_frame> out(m.frame_count);
  for (std::size_t f = 0; f < m.frame_count; ++f) {
    out[f].time_s = static_cast<double>(f) * m.frame_time_s;
    for (std::size_t j = 0; j < joint_count; ++j) {
      const vec3& p = frames[f][j];
      out[f].joints[j] = {static_cast<float>(p.x), static_cast<float>(p.y),
                          static_cast<float>(p.z + distance), 1.0f};
    }
  }
  return out;
}

}  // namespace orvessa::sensor::replay::bvh
