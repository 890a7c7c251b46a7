#pragma once

// What a simulated person does over time: a timeline of activities (standing about, walking,
// turning, waving, and for the second person being away) drawn from the person's own random
// sequence, made as time goes on and forgotten once past, and the pose each activity gives at
// each moment.

#include <cstdint>
#include <deque>

#include "body.hpp"

namespace orvessa::sensor::sim {

// Returns the +x edge of the camera's view at depth z (the -x edge is its negative).
double view_edge_x(double z);

// One activity of one person from t0 to t1 seconds.
struct segment {
  enum class kind { absent, idle, walk, turn, wave } what = kind::idle;
  double t0 = 0, t1 = 0;
  double x0 = 0, z0 = 0, h0 = 0;  // where the root stands and which way it faces at t0
  double x1 = 0, z1 = 0, h1 = 0;  // ... and at t1
  double phase0 = 0, phase1 = 0;  // gait phase in cycles at t0 and t1
  int arm = 1;                    // the waving arm: +1 right, -1 left
  int visit = -1;                 // which visit of the person this belongs to; -1 away
  int left = 0;                   // activities before the second person leaves
};

// Returns the pose the activity gives at t (t0 <= t <= t1).
pose pose_at(const segment& s, double t);

// One person of the room: person 0 is always there; person 1, in a room for two, walks in
// from beyond the +x edge, stays for a few activities and walks out again, over and over.
class person_timeline {
 public:
  person_timeline(std::uint64_t seed, int index, int people);

  int index() const { return index_; }
  // How big the person is, 1 for an average one.
  double size() const { return size_; }

  // Returns the activity at t. Times in increasing order are cheapest; going back replays
  // from the start.
  const segment& at(double t);

 private:
  double random(std::uint64_t field) const;
  double lane_low(double z) const;
  double lane_high(double z) const;
  void extend();
  void walk_to(segment& s, double x, double z) const;
  void activity(segment& s) const;

  std::uint64_t seed_;
  int index_;
  int people_;
  double size_;
  std::deque<segment> timeline_;
  std::uint64_t made_ = 0;  // segments made so far
  int visits_ = 0;          // times the person has come into view
};

}  // namespace orvessa::sensor::sim
