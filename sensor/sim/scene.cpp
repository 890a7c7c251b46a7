#include "scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "sensor_base.hpp"

namespace orvessa::sensor::sim {

settings read_settings() {
  settings s;
  s.seed = static_cast<std::uint64_t>(env_integer("ORVESSA_SIM_SEED", 1, 0, INT64_MAX));
  s.people = static_cast<int>(env_integer("ORVESSA_SIM_PEOPLE", 2, 1, 2));
  s.sensors = static_cast<int>(env_integer("ORVESSA_SIM_SENSORS", 1, 0, 8));
  if (const auto id = env_value("ORVESSA_SIM_ID")) {
    // ASCII only: the program converts the identifier in the "C" locale.
    const bool fits = id->size() <= 64 && std::all_of(id->begin(), id->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    });
    if (!fits) {
      throw config_error("ORVESSA_SIM_ID must be 1 to 64 ASCII letters, digits, '.', '_' or "
                         "'-', not \"" + *id + "\"");
    }
    s.id = *id;
  }
  return s;
}

namespace {

constexpr double pi = 3.14159265358979323846;

struct vec {
  double x = 0, y = 0, z = 0;
};
vec operator+(vec a, vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec operator*(double k, vec a) { return {k * a.x, k * a.y, k * a.z}; }

double smoothstep(double u) {
  u = std::clamp(u, 0.0, 1.0);
  return u * u * (3.0 - 2.0 * u);
}

double lerp(double a, double b, double u) { return a + (b - a) * u; }

// The shortest turn from a to b, in radians.
double turn_from(double a, double b) {
  double d = std::fmod(b - a, 2.0 * pi);
  if (d > pi) d -= 2.0 * pi;
  if (d < -pi) d += 2.0 * pi;
  return d;
}

// The floor area a root (HipCenter) walks in: far enough from the camera that a standing body
// fits the view, near enough that no joint is farther than 3.5 m.
constexpr double near_z = 2.25;
constexpr double far_z = 2.75;
double edge_x(double z) { return z * std::tan(horizontal_fov_deg / 2.0 * pi / 180.0); }
// Where the second person stands while out of view.
double outside_x(double z) { return edge_x(z) + 1.0; }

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

// What the limbs do, in the body's own terms.
struct pose {
  double x = 0, z = 0;
  double heading = 0;  // radians; 0 faces the camera
  double gait = 0;     // 0 standing to 1 walking briskly
  double phase = 0;    // gait phase, cycles
  double wave = 0;     // 0 arm down to 1 arm up and waving
  int arm = 1;
  double wave_time = 0;
  double lean = 0;  // forward lean of the torso, radians
};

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

// A limb direction in the body frame: `elevation` radians up from hanging straight down,
// `azimuth` turning its horizontal part from forward (0) to the limb's own side (pi / 2).
// A unit vector for any angles, so bones keep their lengths.
vec limb(const vec& up, const vec& forward, const vec& side, double elevation, double azimuth) {
  const double h = std::sin(elevation);
  return (-std::cos(elevation)) * up +
         h * (std::cos(azimuth) * forward + std::sin(azimuth) * side);
}

// Forward kinematics: the twenty joints of a person of the given size in the given pose.
std::array<vec, SKELETON_JOINT_COUNT> joints_of(const pose& p, double k) {
  const vec up{0, 1, 0};
  const vec forward{std::sin(p.heading), 0, -std::cos(p.heading)};
  const vec right{std::cos(p.heading), 0, std::sin(p.heading)};  // forward x up
  const vec torso = std::cos(p.lean) * up + std::sin(p.lean) * forward;

  const double swing = p.gait * std::sin(2 * pi * p.phase);
  const double bob = 0.02 * p.gait * (1 - std::cos(4 * pi * p.phase)) / 2;
  const vec root{p.x, -camera_height_m + 0.98 * k - bob, p.z};

  std::array<vec, SKELETON_JOINT_COUNT> j{};
  j[0] = root;
  j[1] = root + (0.07 * k) * torso;
  j[2] = j[1] + (0.36 * k) * torso;
  j[3] = j[2] + (0.20 * k) * torso;

  // Arms: side -1 is the left (joints 4-7), +1 the right (joints 8-11). Each arm swings
  // against the leg of its side; the waving arm rises to the side and rocks its forearm.
  for (const int side : {-1, 1}) {
    const int base = side < 0 ? 4 : 8;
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
    j[base] = j[2] + (-0.04 * k) * torso + (0.17 * k) * out;
    j[base + 1] = j[base] + (0.28 * k) * limb(up, forward, out, upper_el, upper_az);
    const vec fore = limb(up, forward, out, fore_el, fore_az);
    j[base + 2] = j[base + 1] + (0.25 * k) * fore;
    j[base + 3] = j[base + 2] + (0.08 * k) * fore;
  }

  // Legs: left (12-15) and right (16-19) swing in opposition; the knee bends while the leg
  // swings forward.
  for (const int side : {-1, 1}) {
    const int base = side < 0 ? 12 : 16;
    const vec out = double(side) * right;
    const double thigh = 0.45 * swing * side;
    const double knee =
        p.gait * (0.1 + 0.5 * std::max(0.0, std::cos(2 * pi * p.phase + (side < 0 ? 0 : pi))));
    j[base] = root + (0.085 * k) * out + (-0.06 * k) * up;
    j[base + 1] = j[base] + (0.45 * k) * limb(up, forward, out, thigh, 0);
    j[base + 2] = j[base + 1] + (0.40 * k) * limb(up, forward, out, thigh - knee, 0);
    j[base + 3] = j[base + 2] + (0.10 * k) * limb(up, forward, out, pi / 2 + thigh - knee, 0);
  }
  return j;
}

}  // namespace

struct scene::impl {
  struct person {
    int index = 0;  // 0: always there; 1: comes and goes
    double scale = 1.0;
    std::deque<segment> timeline;
    std::uint64_t made = 0;  // segments made so far
    int visits = 0;          // times the person has come into view
  };

  std::uint64_t seed;
  int people;
  std::vector<person> persons;
  int first_slot;
  std::uint32_t first_id;

  impl(std::uint64_t s, int n) : seed(s), people(std::clamp(n, 1, 2)) {
    persons.resize(static_cast<std::size_t>(people));
    for (int i = 0; i < people; ++i) {
      persons[static_cast<std::size_t>(i)].index = i;
      persons[static_cast<std::size_t>(i)].scale =
          0.9 + 0.2 * unit(mix(seed, 11, static_cast<std::uint64_t>(i)));
    }
    first_slot = static_cast<int>(mix(seed, 21) % SKELETON_ENTRY_COUNT);
    first_id = 1 + static_cast<std::uint32_t>(mix(seed, 22) % 50);
  }

  double random(const person& p, std::uint64_t field) const {
    return unit(mix(seed, static_cast<std::uint64_t>(p.index) + 100, p.made, field));
  }

  double lane_low(const person& p, double z) const {
    return p.index == 0 || people == 1 ? -edge_x(z) + 0.45 : 0.7;
  }
  double lane_high(const person& p, double z) const {
    return p.index == 0 && people == 2 ? 0.0 : edge_x(z) - 0.45;
  }

  // Appends the person's next activity, drawn from the person's own random sequence.
  void extend(person& p) {
    segment next;
    if (p.timeline.empty() && p.made == 0) {
      next.z0 = lerp(near_z, far_z, random(p, 1));
      if (p.index == 0) {
        next.what = segment::kind::idle;
        next.x0 = lerp(lane_low(p, next.z0), lane_high(p, next.z0), random(p, 2));
        next.visit = 0;
      } else {
        next.what = segment::kind::absent;
        next.x0 = outside_x(next.z0);
      }
      next.t1 = (p.index == 0 ? 1.0 : 2.0) + 3.0 * random(p, 3);
      next.x1 = next.x0;
      next.z1 = next.z0;
    } else {
      const segment& prev = p.timeline.back();
      next.t0 = prev.t1;
      next.x0 = next.x1 = prev.x1;
      next.z0 = next.z1 = prev.z1;
      next.h0 = next.h1 = prev.h1;
      next.phase0 = next.phase1 = prev.phase1;
      next.visit = prev.visit;
      next.left = prev.left;
      if (prev.what == segment::kind::absent) {
        // Comes back: walks in from beyond the +x edge, a new visit with a new tracking id.
        next.visit = p.visits++;
        next.left = 2 + static_cast<int>(random(p, 9) * 3);
        walk_to(p, next, lerp(lane_low(p, next.z0), lane_high(p, next.z0), random(p, 4)),
                next.z0);
      } else if (p.index == 1 && next.left == 0 && prev.x1 < outside_x(prev.z1) - 1e-9) {
        walk_to(p, next, outside_x(next.z0), next.z0);  // leaves the way it came
      } else if (p.index == 1 && next.left == 0) {
        next.what = segment::kind::absent;
        next.visit = -1;
        next.t1 = next.t0 + 4.0 + 8.0 * random(p, 5);
      } else {
        if (p.index == 1) --next.left;
        activity(p, next);
      }
    }
    ++p.made;
    p.timeline.push_back(next);
  }

  void walk_to(const person& p, segment& s, double x, double z) {
    s.what = segment::kind::walk;
    s.x1 = x;
    s.z1 = z;
    const double d = std::hypot(x - s.x0, z - s.z0);
    const double pace = (0.9 + 0.4 * random(p, 6)) * p.scale;
    const double ramp = 0.6;
    s.t1 = s.t0 + std::max(d / pace + ramp, 3 * ramp);
    s.h1 = std::atan2(x - s.x0, -(z - s.z0));
    s.phase1 = s.phase0 + d / (1.3 * p.scale);
  }

  void activity(const person& p, segment& s) {
    const double pick = random(p, 7);
    if (pick < 0.4) {
      const double z = lerp(near_z, far_z, random(p, 8));
      const double x = lerp(lane_low(p, z), lane_high(p, z), random(p, 10));
      if (std::hypot(x - s.x0, z - s.z0) >= 0.4) {
        walk_to(p, s, x, z);
        return;
      }
    }
    if (pick < 0.6) {
      s.what = segment::kind::turn;
      s.h1 = (2 * random(p, 11) - 1) * 1.3;
      s.t1 = s.t0 + 0.8 + 0.6 * std::abs(turn_from(s.h0, s.h1));
      s.phase1 = s.phase0 + 1;
    } else if (pick < 0.8) {
      s.what = segment::kind::wave;
      s.arm = random(p, 12) < 0.5 ? 1 : -1;
      s.t1 = s.t0 + 2.5 + 2 * random(p, 13);
    } else {
      s.what = segment::kind::idle;
      s.t1 = s.t0 + 1 + 2 * random(p, 14);
    }
  }

  // Returns the person's activity at t, making and forgetting activities as time goes on.
  const segment& at(person& p, double t) {
    if (!p.timeline.empty() && t < p.timeline.front().t0) {
      p.timeline.clear();
      p.made = 0;
      p.visits = 0;
    }
    if (p.timeline.empty()) extend(p);
    while (p.timeline.back().t1 <= t) extend(p);
    while (p.timeline.front().t1 <= t) p.timeline.pop_front();
    return p.timeline.front();
  }

  void render(std::int64_t n, skeleton_frame& frame) {
    std::memset(&frame, 0, sizeof frame);
    const double t = static_cast<double>(n) / frames_per_second;
    std::memcpy(frame.header, &n, sizeof n);  // the frame number, for whoever looks
    for (auto& p : persons) {
      const segment& s = at(p, t);
      if (s.visit < 0) continue;
      const pose pz = pose_at(s, t);
      if (std::abs(pz.x) > edge_x(pz.z)) continue;  // the root is out of view: nobody there
      int slot = first_slot;
      std::uint32_t id = first_id;
      if (p.index == 1) {
        const auto v = static_cast<std::uint64_t>(s.visit);
        slot = (first_slot + 1 + static_cast<int>(mix(seed, 23, v) % 5)) % SKELETON_ENTRY_COUNT;
        id = first_id + 1 + static_cast<std::uint32_t>(s.visit);
      }
      skeleton_entry& e = frame.entries[slot];
      e.tracking_state = SKELETON_TRACKED;
      e.tracking_id = id;
      const auto joints = joints_of(pz, p.scale);
      for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
        const vec& v = joints[static_cast<std::size_t>(j)];
        e.joints[j] = {static_cast<float>(v.x), static_cast<float>(v.y),
                       static_cast<float>(v.z), 1.0f};
      }
      synthesise_levels(e, seed, id, t);
      // Turned sideways, the arm on the far side is hidden behind the body: its lower half
      // is inferred.
      const double depth = joints[8].z - joints[4].z;  // right shoulder behind the left
      if (std::abs(depth) > 0.22) {
        const int far_arm = depth > 0 ? 8 : 4;
        for (int j = far_arm + 1; j <= far_arm + 3; ++j) {
          e.joint_levels[j] = std::min(e.joint_levels[j], JOINT_INFERRED);
        }
      }
    }
  }
};

scene::scene(std::uint64_t seed, int people) : impl_(std::make_unique<impl>(seed, people)) {}
scene::~scene() = default;
scene::scene(scene&&) noexcept = default;
scene& scene::operator=(scene&&) noexcept = default;

void scene::render(std::int64_t n, skeleton_frame& frame) { impl_->render(n, frame); }

}  // namespace orvessa::sensor::sim
