/*
 * Computes joint positions in one pass over the joint list, giving each joint a local translation
 * and rotation and composing them with its parent's. This relies on parents standing before their
 * children, the order in which the parser appends them; otherwise turn[p] would still be a zero
 * matrix.
 */
#include "bvh_kinematics.hpp"

#include <array>
#include <cmath>

namespace orvessa::sensor::replay::bvh {
namespace {

using mat3 = std::array<std::array<double, 3>, 3>;

mat3 product(const mat3& a, const mat3& b) {
  mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

vec3 rotate(const mat3& a, const vec3& v) {
  return {a[0][0] * v.x + a[0][1] * v.y + a[0][2] * v.z,
          a[1][0] * v.x + a[1][1] * v.y + a[1][2] * v.z,
          a[2][0] * v.x + a[2][1] * v.y + a[2][2] * v.z};
}

mat3 rotation(channel axis, double degrees) {
  const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  switch (axis) {
    case channel::x_rotation:
      return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
    case channel::y_rotation:
      return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
    default:
      return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
  }
}

}  // namespace

std::vector<vec3> pose(const motion& m, std::size_t f) {
  // From frame_count on there is no row to read, so channels count as 0 and rotations become the
  // identity.
  const double* values = f < m.frame_count ? m.frame(f) : nullptr;
  std::vector<vec3> where(m.joints.size());
  std::vector<mat3> turn(m.joints.size());
  for (std::size_t j = 0; j < m.joints.size(); ++j) {
    const joint& jt = m.joints[j];
    vec3 t = jt.offset;
    mat3 r = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (std::size_t k = 0; k < jt.channels.size(); ++k) {
      const double v = values != nullptr ? values[jt.first + k] : 0.0;
      switch (jt.channels[k]) {
        case channel::x_position:
          t.x += v;
          break;
        case channel::y_position:
          t.y += v;
          break;
        case channel::z_position:
          t.z += v;
          break;
        default:
          // With Zrotation listed before Xrotation, r becomes Z * X, which turns a vector about x
          // first.
          r = product(r, rotation(jt.channels[k], v));
      }
    }
    if (jt.parent < 0) {
      where[j] = t;
      turn[j] = r;
    } else {
      const auto p = static_cast<std::size_t>(jt.parent);
      // A joint's own r moves only its descendants. A parent turned 90 degrees about z takes (0,
      // 10, 0) to (-10, 0, 0).
      const vec3 moved = rotate(turn[p], t);
      where[j] = {where[p].x + moved.x, where[p].y + moved.y, where[p].z + moved.z};
      turn[j] = product(turn[p], r);
    }
  }
  return where;
}

}  // namespace orvessa::sensor::replay::bvh
