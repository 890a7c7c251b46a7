#include "body.hpp"

#include <algorithm>
#include <cmath>

namespace orvessa::sensor::sim {
namespace {

// A limb direction in the body frame: `elevation` radians up from hanging straight down,
// `azimuth` turning its horizontal part from forward (0) to the limb's own side (pi / 2).
// A unit vector for any angles, so bones keep their lengths.
vec limb_direction(const vec& up, const vec& forward, const vec& side, double elevation,
                   double azimuth) {
  const double h = std::sin(elevation);
  return (-std::cos(elevation)) * up + h * (std::cos(azimuth) * forward + std::sin(azimuth) * side);
}

}  // namespace

std::array<vec, joint_count> joints_of(const pose& p, double k) {
  const vec up{0, 1, 0};
  const vec forward{std::sin(p.heading), 0, -std::cos(p.heading)};
  const vec right{std::cos(p.heading), 0, std::sin(p.heading)};  // forward x up
  const vec torso = std::cos(p.lean) * up + std::sin(p.lean) * forward;

  const double swing = p.gait * std::sin(2 * pi * p.phase);
  const double bob = 0.02 * p.gait * (1 - std::cos(4 * pi * p.phase)) / 2;
  const vec root{p.x, -camera_height_m + 0.98 * k - bob, p.z};

  std::array<vec, joint_count> j{};
  auto at = [&](joint which) -> vec& { return j[joint_index(which)]; };
  at(joint::hip_center) = root;
  at(joint::spine) = root + (0.07 * k) * torso;
  at(joint::shoulder_center) = at(joint::spine) + (0.36 * k) * torso;
  at(joint::head) = at(joint::shoulder_center) + (0.20 * k) * torso;

  // Arms: side -1 is the left, +1 the right. Each arm swings against the leg of its side; the
  // waving arm rises to the side and rocks its forearm.
  for (const int side : {-1, 1}) {
    const limb& arm = side < 0 ? left_arm : right_arm;
    const vec out = double(side) * right;
    const double arm_swing = -0.35 * swing * side;
    double upper_el = arm_swing, upper_az = 0;
    double fore_el = arm_swing + 0.25 + 0.3 * p.gait, fore_az = 0;
    if (side == p.arm && p.wave > 0) {
      const double w = p.wave;
      const double rock = 0.5 + 0.5 * std::sin(2 * pi * 1.8 * p.wave_time);
      upper_el = lerp(upper_el, 1.9, w);
      upper_az = lerp(0, 1.35, w);
      fore_el = lerp(fore_el, pi - 0.1 - 0.55 * rock, w);
      fore_az = lerp(0, pi / 2, w);
    }
    const auto [shoulder, elbow, wrist, hand] = arm;
    at(shoulder) = at(joint::shoulder_center) + (-0.04 * k) * torso + (0.17 * k) * out;
    at(elbow) = at(shoulder) + (0.28 * k) * limb_direction(up, forward, out, upper_el, upper_az);
    const vec fore = limb_direction(up, forward, out, fore_el, fore_az);
    at(wrist) = at(elbow) + (0.25 * k) * fore;
    at(hand) = at(wrist) + (0.08 * k) * fore;
  }

  // Legs: left and right swing in opposition; the knee bends while the leg swings forward.
  for (const int side : {-1, 1}) {
    const limb& leg = side < 0 ? left_leg : right_leg;
    const vec out = double(side) * right;
    const double thigh = 0.45 * swing * side;
    const double knee_bend =
        p.gait * (0.1 + 0.5 * std::max(0.0, std::cos(2 * pi * p.phase + (side < 0 ? 0 : pi))));
    const auto [hip, knee, ankle, foot] = leg;
    at(hip) = root + (0.085 * k) * out + (-0.06 * k) * up;
    at(knee) = at(hip) + (0.45 * k) * limb_direction(up, forward, out, thigh, 0);
    at(ankle) = at(knee) + (0.40 * k) * limb_direction(up, forward, out, thigh - knee_bend, 0);
    at(foot) =
        at(ankle) + (0.10 * k) * limb_direction(up, forward, out, pi / 2 + thigh - knee_bend, 0);
  }
  return j;
}

}  // namespace orvessa::sensor::sim
