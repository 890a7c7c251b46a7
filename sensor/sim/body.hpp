#pragma once

// A simulated person's body: what its limbs do at one moment (a pose, in the body's own
// terms) and where that puts its twenty joints. Bones keep their lengths in every pose.

#include <array>

#include "sensor/joints.hpp"

namespace orvessa::sensor::sim {

inline constexpr double pi = 3.14159265358979323846;

// The camera hangs this high above the floor, looking level.
inline constexpr double camera_height_m = 0.8;

inline double lerp(double a, double b, double u) {
  return a + (b - a) * u;
}

struct vec {
  double x = 0, y = 0, z = 0;
};
inline vec operator+(vec a, vec b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline vec operator*(double k, vec a) {
  return {k * a.x, k * a.y, k * a.z};
}

// What the limbs do, in the body's own terms.
struct pose {
  double x = 0, z = 0;  // where the root (HipCenter) stands on the floor, camera space
  double heading = 0;   // radians; 0 faces the camera
  double gait = 0;      // 0 standing to 1 walking briskly
  double phase = 0;     // gait phase, cycles
  double wave = 0;      // 0 arm down to 1 arm up and waving
  int arm = 1;          // the waving arm: +1 right, -1 left
  double wave_time = 0;
  double lean = 0;  // forward lean of the torso, radians
};

// Forward kinematics: the twenty joints, indexed by joint_index(), of a person of the given
// size (1 is average) in the given pose, in camera space.
std::array<vec, joint_count> joints_of(const pose& p, double size);

}  // namespace orvessa::sensor::sim
