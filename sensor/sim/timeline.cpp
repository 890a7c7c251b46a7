/*
 * Produces each person's activities on demand and turns an activity into a pose. at() calls
 * extend() until the timeline reaches past the time asked for, then drops what has ended. Each new
 * segment starts with the place, heading and gait phase the last one ended with, so the body does
 * not jump between activities. The random draws depend on the seed, the person and the segment's
 * number, which is why a replay from the start gives the same timeline.
 */
#include "timeline.hpp"

#include <algorithm>
#include <cmath>

#include "sensor_base.hpp"

namespace orvessa::sensor::sim {
namespace {

double smoothstep(double u) {
  u = std::clamp(u, 0.0, 1.0);
  return u * u * (3.0 - 2.0 * u);
}

// The shortest turn from a to b, in radians.
double turn_from(double a, double b) {
  // fmod() keeps the sign of b - a and stays within one full turn, so a single correction is
  // enough: from 3 to -3, d is -6 and becomes about 0.28.
  double d = std::fmod(b - a, 2.0 * pi);
  if (d > pi) d -= 2.0 * pi;
  if (d < -pi) d += 2.0 * pi;
  return d;
}

// The floor area a root (HipCenter) walks in: far enough from the camera that a standing body
// fits the view, near enough that no joint is farther than 3.5 m.
constexpr double near_z = 2.25;
constexpr double far_z = 2.75;
// Where the second person stands while out of view.
double outside_x(double z) {
  return view_edge_x(z) + 1.0;
}

}  // namespace

double view_edge_x(double z) {
  return z * std::tan(horizontal_fov_deg / 2.0 * pi / 180.0);
}

pose pose_at(const segment& s, double t) {
  pose p;
  const double span = std::max(s.t1 - s.t0, 1e-6);
  const double u = std::clamp((t - s.t0) / span, 0.0, 1.0);
  p.x = s.x0;
  p.z = s.z0;
  p.heading = s.h0;
  p.phase = s.phase0;
  p.arm = s.arm;
  switch (s.what) {
    case segment::kind::walk: {
      // Speeds up over the first steps, keeps its pace, slows down over the last ones.
      const double dx = s.x1 - s.x0, dz = s.z1 - s.z0;
      const double d = std::hypot(dx, dz);
      const double ramp = std::min(0.6, span / 3);
      // The two ramps together cover pace * ramp, as much as one ramp's time at full pace, hence
      // span - ramp. With d = 2, span = 2.6 and ramp = 0.6 the pace is 1, and the parts cover 0.3
      // + 1.4 + 0.3 = 2.
      const double pace = d / (span - ramp);
      const double e = std::clamp(t - s.t0, 0.0, span);
      double covered = 0;
      if (e < ramp) {
        covered = pace * e * e / (2 * ramp);
      } else if (e <= span - ramp) {
        covered = pace * (e - ramp / 2);
      } else {
        covered = d - pace * (span - e) * (span - e) / (2 * ramp);
      }
      // A walk of no length counts as finished, which avoids 0 / 0.
      const double along = d > 0 ? covered / d : 1.0;
      p.x = s.x0 + dx * along;
      p.z = s.z0 + dz * along;
      const double speed = pace * std::min({1.0, e / ramp, (span - e) / ramp});
      p.gait = std::clamp(speed / 1.1, 0.0, 1.0);
      p.phase = lerp(s.phase0, s.phase1, along);
      const double turn_time = std::min(0.6, span / 2);
      p.heading = s.h0 + turn_from(s.h0, s.h1) * smoothstep((t - s.t0) / turn_time);
      p.lean = 0.08 * p.gait;
      break;
    }
    case segment::kind::turn:
      p.heading = s.h0 + turn_from(s.h0, s.h1) * smoothstep(u);
      p.gait = 0.25 * std::sin(pi * u);  // small steps on the spot
      p.phase = lerp(s.phase0, s.phase1, u);
      break;
    case segment::kind::wave:
      // The product is 0 at both ends, so the arm starts and finishes hanging down.
      p.wave = smoothstep((t - s.t0) / 0.6) * smoothstep((s.t1 - t) / 0.6);
      p.wave_time = t - s.t0;
      p.lean = 0.02 * std::sin(2 * pi * 0.3 * t);
      break;
    case segment::kind::idle:
    case segment::kind::absent:
      p.lean = 0.03 * std::sin(2 * pi * 0.2 * t);
      break;
  }
  return p;
}

person_timeline::person_timeline(std::uint64_t seed, int index, int people)
    : seed_(seed),
      index_(index),
      people_(people),
      size_(0.9 + 0.2 * unit(mix(seed, 11, static_cast<std::uint64_t>(index)))) {}

double person_timeline::random(std::uint64_t field) const {
  // The same field gives the same number until made_ moves on, so every independent draw within a
  // segment needs a field of its own.
  return unit(mix(seed_, static_cast<std::uint64_t>(index_) + 100, made_, field));
}

double person_timeline::lane_low(double z) const {
  // With two people, person 0 keeps to x <= 0 and person 1 to x >= 0.7, so their roots stay apart;
  // a person alone gets the whole width.
  return index_ == 0 || people_ == 1 ? -view_edge_x(z) + 0.45 : 0.7;
}

double person_timeline::lane_high(double z) const {
  return index_ == 0 && people_ == 2 ? 0.0 : view_edge_x(z) - 0.45;
}

// Appends the person's next activity, drawn from the person's own random sequence.
void person_timeline::extend() {
  segment next;
  if (timeline_.empty() && made_ == 0) {
    next.z0 = lerp(near_z, far_z, random(1));
    if (index_ == 0) {
      next.what = segment::kind::idle;
      next.x0 = lerp(lane_low(next.z0), lane_high(next.z0), random(2));
      next.visit = 0;
    } else {
      next.what = segment::kind::absent;
      next.x0 = outside_x(next.z0);
    }
    next.t1 = (index_ == 0 ? 1.0 : 2.0) + 3.0 * random(3);
    next.x1 = next.x0;
    next.z1 = next.z0;
  } else {
    const segment& prev = timeline_.back();
    next.t0 = prev.t1;
    next.x0 = next.x1 = prev.x1;
    next.z0 = next.z1 = prev.z1;
    next.h0 = next.h1 = prev.h1;
    next.phase0 = next.phase1 = prev.phase1;
    next.visit = prev.visit;
    next.left = prev.left;
    if (prev.what == segment::kind::absent) {
      // Comes back: walks in from beyond the +x edge, a new visit with a new tracking id.
      next.visit = visits_++;
      // Counts the activities between walking in and walking out: a draw of 0.5 gives 2 + 1 = 3.
      // At 0 the person walks out, still in the same visit, and the segment after that is the
      // absence.
      next.left = 2 + static_cast<int>(random(9) * 3);
      walk_to(next, lerp(lane_low(next.z0), lane_high(next.z0), random(4)), next.z0);
    } else if (index_ == 1 && next.left == 0 && prev.x1 < outside_x(prev.z1) - 1e-9) {
      walk_to(next, outside_x(next.z0), next.z0);  // leaves the way it came
    } else if (index_ == 1 && next.left == 0) {
      next.what = segment::kind::absent;
      next.visit = -1;
      next.t1 = next.t0 + 4.0 + 8.0 * random(5);
    } else {
      if (index_ == 1) --next.left;
      activity(next);
    }
  }
  ++made_;
  timeline_.push_back(next);
}

void person_timeline::walk_to(segment& s, double x, double z) const {
  s.what = segment::kind::walk;
  s.x1 = x;
  s.z1 = z;
  const double d = std::hypot(x - s.x0, z - s.z0);
  const double pace = (0.9 + 0.4 * random(6)) * size_;
  const double ramp = 0.6;
  // Adding one ramp makes pose_at() arrive at this same pace, and the minimum of three ramps keeps
  // its span / 3 limit from shortening them.
  s.t1 = s.t0 + std::max(d / pace + ramp, 3 * ramp);
  // Heading 0 faces the camera, towards -z, so z is negated: a walk straight along +x gives pi /
  // 2.
  s.h1 = std::atan2(x - s.x0, -(z - s.z0));
  s.phase1 = s.phase0 + d / (1.3 * size_);
}

void person_timeline::activity(segment& s) const {
  const double pick = random(7);
  if (pick < 0.4) {
    const double z = lerp(near_z, far_z, random(8));
    const double x = lerp(lane_low(z), lane_high(z), random(10));
    // A target nearer than 0.4 m is dropped, and the pick, being below 0.4, then falls into the
    // turn below.
    if (std::hypot(x - s.x0, z - s.z0) >= 0.4) {
      walk_to(s, x, z);
      return;
    }
  }
  if (pick < 0.6) {
    s.what = segment::kind::turn;
    s.h1 = (2 * random(11) - 1) * 1.3;
    s.t1 = s.t0 + 0.8 + 0.6 * std::abs(turn_from(s.h0, s.h1));
    s.phase1 = s.phase0 + 1;
  } else if (pick < 0.8) {
    s.what = segment::kind::wave;
    s.arm = random(12) < 0.5 ? 1 : -1;
    s.t1 = s.t0 + 2.5 + 2 * random(13);
  } else {
    s.what = segment::kind::idle;
    s.t1 = s.t0 + 1 + 2 * random(14);
  }
}

const segment& person_timeline::at(double t) {
  // Past segments are gone, so going back starts over. made_ must be reset with the deque, or
  // extend() would read the back of an empty one; visits_ is reset so that the tracking ids
  // repeat. The returned reference holds only until a later call drops its segment.
  if (!timeline_.empty() && t < timeline_.front().t0) {
    timeline_.clear();
    made_ = 0;
    visits_ = 0;
  }
  if (timeline_.empty()) extend();
  while (timeline_.back().t1 <= t) extend();
  while (timeline_.front().t1 <= t) timeline_.pop_front();
  return timeline_.front();
}

}  // namespace orvessa::sensor::sim
