#include "bvh_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "commands.hpp"
#include "format.hpp"
#include "navo/stream_info.hpp"
#include "recording/values.hpp"
#include "sensor/joints.hpp"

namespace navo_cli {
namespace {

using vec = std::array<double, 3>;
using mat = std::array<vec, 3>;  // rows

vec operator+(const vec& a, const vec& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
vec operator-(const vec& a, const vec& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
vec operator*(double k, const vec& a) {
  return {k * a[0], k * a[1], k * a[2]};
}
double dot(const vec& a, const vec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
vec cross(const vec& a, const vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const vec& a) {
  return std::sqrt(dot(a, a));
}

const mat identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

mat product(const mat& a, const mat& b) {
  mat c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}
mat transposed(const mat& a) {
  mat t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
  return t;
}
vec turned(const mat& a, const vec& v) {
  return {dot(a[0], v), dot(a[1], v), dot(a[2], v)};
}

// Directions shorter than this (meters) say nothing; the previous frame's rotation stays.
constexpr double too_short = 1e-9;

// Returns the shortest rotation that turns unit vector a onto unit vector b.
mat shortest_turn(const vec& a, const vec& b) {
  const vec axis = cross(a, b);
  const double s = norm(axis), c = dot(a, b);
  if (s < 1e-12) {
    if (c > 0) return identity;
    // Opposite: half a turn about any axis across a.
    vec across = std::abs(a[0]) < 0.9 ? cross(a, vec{1, 0, 0}) : cross(a, vec{0, 1, 0});
    across = (1 / norm(across)) * across;
    mat r{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i][j] = 2 * across[i] * across[j] - (i == j ? 1 : 0);
    return r;
  }
  const vec k = (1 / s) * axis;
  const mat skew = {{{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}}};
  const mat skew2 = product(skew, skew);
  mat r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = (i == j ? 1 : 0) + s * skew[i][j] + (1 - c) * skew2[i][j];
  return r;
}

// Returns the frame whose y is along up and whose x is `side` made square to it (columns x,
// y, z), or nothing when the two do not span a plane.
std::optional<mat> frame_of(const vec& up, const vec& side) {
  if (norm(up) < too_short) return std::nullopt;
  const vec y = (1 / norm(up)) * up;
  const vec x_raw = side - dot(side, y) * y;
  if (norm(x_raw) < too_short) return std::nullopt;
  const vec x = (1 / norm(x_raw)) * x_raw;
  const vec z = cross(x, y);
  return mat{{{x[0], y[0], z[0]}, {x[1], y[1], z[1]}, {x[2], y[2], z[2]}}};
}

// The Euler angles, degrees, of r = Rz(a) Rx(b) Ry(c): the order every joint's CHANNELS line
// gives ("Zrotation Xrotation Yrotation").
vec zxy_degrees(const mat& r) {
  constexpr double deg = 180.0 / M_PI;
  const double cb = std::hypot(r[2][0], r[2][2]);
  const double b = std::atan2(r[2][1], cb);
  double a = 0, c = 0;
  if (cb > 1e-9) {
    a = std::atan2(-r[0][1], r[1][1]);
    c = std::atan2(-r[2][0], r[2][2]);
  } else {
    a = std::atan2(r[1][0], r[0][0]);  // straight up or down: the turn is all in a
  }
  return {a * deg, b * deg, c * deg};
}

using orvessa::sensor::joint;
using orvessa::sensor::joint_count;
using orvessa::sensor::joint_index;

// The tracker's bones: the joint each joint hangs from and the bone's direction at rest (T-pose,
// facing +z, the person's left at +x, y up; the axes of the BVH file), indexed by the joint at
// its end. The root, HipCenter, hangs from nothing.
struct bone {
  joint parent = joint::hip_center;
  vec rest{};
};
const auto bones = [] {
  std::array<bone, joint_count> b{};
  const auto hangs = [&](joint j, joint parent, vec rest) { b[joint_index(j)] = {parent, rest}; };
  hangs(joint::spine, joint::hip_center, {0, 1, 0});
  hangs(joint::shoulder_center, joint::spine, {0, 1, 0});
  hangs(joint::head, joint::shoulder_center, {0, 1, 0});
  for (const auto& [arm, out] :
       {std::pair{orvessa::sensor::left_arm, 1.0}, std::pair{orvessa::sensor::right_arm, -1.0}}) {
    hangs(arm[0], joint::shoulder_center, {out, 0, 0});
    for (std::size_t k = 1; k < arm.size(); ++k) hangs(arm[k], arm[k - 1], {out, 0, 0});
  }
  for (const auto& [leg, out] :
       {std::pair{orvessa::sensor::left_leg, 1.0}, std::pair{orvessa::sensor::right_leg, -1.0}}) {
    hangs(leg[0], joint::hip_center, {out, 0, 0});
    hangs(leg[1], leg[0], {0, -1, 0});
    hangs(leg[2], leg[1], {0, -1, 0});
    hangs(leg[3], leg[2], {0, 0, 1});
  }
  return b;
}();

// The BVH skeleton: every node sits at one of our joints. A node aims the one node below it
// at the joint `aim`, or takes the turn of a frame (`frame`: from joint up[0] to up[1], and
// from side[0] to side[1]), or is a leaf whose End Site continues its last bone. The names
// are those the replay (and most tools) map back onto our joints: Hips, Spine, Neck, Head,
// LeftArm, LeftForeArm, LeftHand, LeftHandIndex1, LeftUpLeg, LeftLeg, LeftFoot, LeftToeBase.
struct node {
  const char* name;
  int parent;  // node index, -1 for the root
  joint at;
  std::optional<joint> aim;  // the joint the child node sits at
  bool frame;
  std::array<joint, 2> up, side;
};
using J = joint;
const node nodes[] = {
    {"Hips", -1, J::hip_center, {}, true, {J::hip_center, J::spine}, {J::hip_right, J::hip_left}},
    {"LowerBack", 0, J::hip_center, J::spine, false, {}, {}},
    {"Spine", 1, J::spine, J::shoulder_center, false, {}, {}},
    {"Neck",
     2,
     J::shoulder_center,
     {},
     true,
     {J::shoulder_center, J::head},
     {J::shoulder_right, J::shoulder_left}},
    {"Neck1", 3, J::shoulder_center, J::head, false, {}, {}},
    {"Head", 4, J::head, {}, false, {}, {}},
    {"LeftShoulder", 3, J::shoulder_center, J::shoulder_left, false, {}, {}},
    {"LeftArm", 6, J::shoulder_left, J::elbow_left, false, {}, {}},
    {"LeftForeArm", 7, J::elbow_left, J::wrist_left, false, {}, {}},
    {"LeftHand", 8, J::wrist_left, J::hand_left, false, {}, {}},
    {"LeftHandIndex1", 9, J::hand_left, {}, false, {}, {}},
    {"RightShoulder", 3, J::shoulder_center, J::shoulder_right, false, {}, {}},
    {"RightArm", 11, J::shoulder_right, J::elbow_right, false, {}, {}},
    {"RightForeArm", 12, J::elbow_right, J::wrist_right, false, {}, {}},
    {"RightHand", 13, J::wrist_right, J::hand_right, false, {}, {}},
    {"RightHandIndex1", 14, J::hand_right, {}, false, {}, {}},
    {"LHipJoint", 0, J::hip_center, J::hip_left, false, {}, {}},
    {"LeftUpLeg", 16, J::hip_left, J::knee_left, false, {}, {}},
    {"LeftLeg", 17, J::knee_left, J::ankle_left, false, {}, {}},
    {"LeftFoot", 18, J::ankle_left, J::foot_left, false, {}, {}},
    {"LeftToeBase", 19, J::foot_left, {}, false, {}, {}},
    {"RHipJoint", 0, J::hip_center, J::hip_right, false, {}, {}},
    {"RightUpLeg", 21, J::hip_right, J::knee_right, false, {}, {}},
    {"RightLeg", 22, J::knee_right, J::ankle_right, false, {}, {}},
    {"RightFoot", 23, J::ankle_right, J::foot_right, false, {}, {}},
    {"RightToeBase", 24, J::foot_right, {}, false, {}, {}},
};
constexpr std::size_t node_count = sizeof nodes / sizeof nodes[0];

// Camera space to the file's axes: half a turn about y, so a person facing the camera faces +z.
vec to_file(const std::array<double, 3>& p) {
  return {-p[0], p[1], -p[2]};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", v == 0 ? 0.0 : v);  // never "-0.000000"
  return text;
}

// The poses at the frame times t0 + f * step, each interpolated between the two it lies within.
std::vector<std::array<vec, joint_count>> resampled(const std::vector<timed_pose>& poses,
                                                    double step, std::size_t frames) {
  std::vector<std::array<vec, joint_count>> out(frames);
  std::size_t k = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = poses.front().stamp + static_cast<double>(f) * step;
    while (k + 1 < poses.size() && poses[k + 1].stamp <= t) ++k;
    const timed_pose& a = poses[k];
    const timed_pose& b = poses[std::min(k + 1, poses.size() - 1)];
    const double span = b.stamp - a.stamp;
    const double w = span > 0 ? std::clamp((t - a.stamp) / span, 0.0, 1.0) : 0.0;
    for (std::size_t j = 0; j < joint_count; ++j) {
      const vec pa = to_file(a.joints[j]);
      const vec pb = to_file(b.joints[j]);
      out[f][j] = w == 0 ? pa : pa + w * (pb - pa);
    }
  }
  return out;
}

}  // namespace

std::string bvh_text(const std::vector<timed_pose>& poses, double fallback_frame_time) {
  if (poses.empty()) throw std::invalid_argument("bvh_text: no poses");
  std::vector<double> steps;
  for (std::size_t i = 1; i < poses.size(); ++i) {
    if (poses[i].stamp > poses[i - 1].stamp) steps.push_back(poses[i].stamp - poses[i - 1].stamp);
  }
  double step = steps.empty() ? fallback_frame_time : median(steps);
  const double span = poses.back().stamp - poses.front().stamp;
  // A take with long gaps gets frames across them, but never vastly more than it has poses:
  // past that, the frames are spread over the whole take instead.
  const double most = 4.0 * static_cast<double>(poses.size()) + 1;
  double count = std::floor(span / step + 0.5) + 1;
  if (count > most) {
    count = most;
    step = span / (most - 1);
  }
  const auto frames = static_cast<std::size_t>(count);
  const auto positions = resampled(poses, step, frames);

  // The rest pose: each bone at its median length (a millimetre at least, so it has a direction).
  // Parents come before their children in index order, so each bone starts where its parent
  // already ends.
  std::array<vec, joint_count> rest{};
  for (const joint bone_end : orvessa::sensor::all_joints) {
    if (bone_end == joint::hip_center) continue;  // the root: no bone ends there
    const auto j = joint_index(bone_end);
    std::vector<double> lengths;
    const auto p = joint_index(bones[j].parent);
    for (const auto& pose : positions) lengths.push_back(norm(pose[j] - pose[p]));
    rest[j] = rest[p] + std::max(median(lengths), 1e-3) * bones[j].rest;
  }
  const auto offset_of = [&](std::size_t n) {
    return nodes[n].parent < 0
               ? vec{0, 0, 0}
               : rest[joint_index(nodes[n].at)] -
                     rest[joint_index(nodes[static_cast<std::size_t>(nodes[n].parent)].at)];
  };

  std::string text = "HIERARCHY\n";
  std::vector<std::size_t> open;  // nodes whose '}' is still to come
  const auto close_to = [&](int parent) {
    while (!open.empty() && static_cast<int>(open.back()) != parent) {
      text += std::string(2 * (open.size() - 1), ' ') + "}\n";
      open.pop_back();
    }
  };
  for (std::size_t n = 0; n < node_count; ++n) {
    close_to(nodes[n].parent);
    const std::string pad(2 * open.size(), ' ');
    const vec o = offset_of(n);
    text += pad + (n == 0 ? "ROOT " : "JOINT ") + nodes[n].name + "\n" + pad + "{\n";
    text += pad + "  OFFSET " + number(o[0]) + " " + number(o[1]) + " " + number(o[2]) + "\n";
    text += pad + "  CHANNELS " +
            (n == 0 ? "6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
                    : "3 Zrotation Xrotation Yrotation\n");
    if (!nodes[n].aim && !nodes[n].frame) {
      // A leaf: its End Site carries the last bone on by half its length.
      const auto j = joint_index(nodes[n].at);
      const vec tip = 0.5 * (rest[j] - rest[joint_index(bones[j].parent)]);
      text += pad + "  End Site\n" + pad + "  {\n" + pad + "    OFFSET " + number(tip[0]) + " " +
              number(tip[1]) + " " + number(tip[2]) + "\n" + pad + "  }\n";
    }
    open.push_back(n);
  }
  close_to(-1);

  char header[96];
  std::snprintf(header, sizeof header, "MOTION\nFrames: %zu\nFrame Time: %s\n", frames,
                format_number(step).c_str());
  text += header;

  std::array<mat, node_count> local;
  local.fill(identity);
  std::array<vec, node_count> angles{};
  for (const auto& p : positions) {
    std::array<mat, node_count> global{};
    for (std::size_t n = 0; n < node_count; ++n) {
      const node& nd = nodes[n];
      const mat parent = nd.parent < 0 ? identity : global[static_cast<std::size_t>(nd.parent)];
      if (nd.frame) {
        const auto j = [&](joint k) { return p[joint_index(k)]; };
        // The rest frame is the identity: up along +y, side along +x.
        if (const auto f = frame_of(j(nd.up[1]) - j(nd.up[0]), j(nd.side[1]) - j(nd.side[0]))) {
          local[n] = product(transposed(parent), *f);
        }
      } else if (nd.aim) {
        const vec d = p[joint_index(*nd.aim)] - p[joint_index(nd.at)];
        const vec a = bones[joint_index(*nd.aim)].rest;
        if (norm(d) >= too_short)
          local[n] = shortest_turn(a, turned(transposed(parent), (1 / norm(d)) * d));
      } else {
        local[n] = identity;
      }
      global[n] = product(parent, local[n]);
    }
    const vec& root = p[joint_index(joint::hip_center)];
    std::string line = number(root[0]) + " " + number(root[1]) + " " + number(root[2]);
    for (std::size_t n = 0; n < node_count; ++n) {
      vec e = zxy_degrees(local[n]);
      // The same turn by the angles nearest the last frame's, so that the curves do not jump
      // by a full turn where an angle crosses 180 degrees.
      for (int k = 0; k < 3; ++k) e[k] += 360.0 * std::round((angles[n][k] - e[k]) / 360.0);
      angles[n] = e;
      for (int k = 0; k < 3; ++k) line += " " + number(e[k]);
    }
    text += line + "\n";
  }
  return text;
}

namespace {

// Where one block of a skeleton sample keeps each joint's x, y and z, and the tracking id.
struct block_layout {
  std::array<std::array<int, 3>, joint_count> position{};
  int tracking_id = -1;
};

// Returns how many meters one unit is, or 0 for a unit that is not a length.
double meters_per(const std::string& unit) {
  if (unit.empty() || unit == "meters" || unit == "m") return 1;
  if (unit == "centimeters" || unit == "cm") return 0.01;
  if (unit == "millimeters" || unit == "mm") return 0.001;
  return 0;
}

// Returns the blocks the description lays out: channels matched to joints by their marker
// and type (PositionX/Y/Z, TrackingId); a block ends where a joint's channel or a tracking
// id repeats. Only blocks that place all twenty joints count. Sets scale to the unit's meters.
std::vector<block_layout> layout_of(const recording::stream_record& s, double& scale) {
  std::vector<block_layout> blocks;
  navo::stream_info info = navo::stream_info::from_xml(s.declaration_xml);
  auto channel = info.desc().child("channels").child("channel");
  block_layout current;
  for (auto& p : current.position) p = {-1, -1, -1};
  scale = 1;
  auto finish = [&] {
    bool whole = true;
    for (const auto& p : current.position) whole = whole && p[0] >= 0 && p[1] >= 0 && p[2] >= 0;
    if (whole) blocks.push_back(current);
    current = block_layout{};
    for (auto& p : current.position) p = {-1, -1, -1};
  };
  for (int i = 0; i < s.channel_count && channel; ++i, channel = channel.next_sibling("channel")) {
    const std::string type = channel.child_value("type");
    const std::string marker = channel.child_value("marker");
    if (type == "TrackingId") {
      if (current.tracking_id >= 0) finish();
      current.tracking_id = i;
      continue;
    }
    if (type != "PositionX" && type != "PositionY" && type != "PositionZ") continue;
    const auto named = orvessa::sensor::joint_named(marker);
    if (!named) continue;
    const double unit = meters_per(channel.child_value("unit"));
    if (unit == 0) continue;
    scale = unit;
    const auto j = joint_index(*named);
    const auto axis = static_cast<std::size_t>(type.back() - 'X');
    if (current.position[j][axis] >= 0) finish();  // the joint again: the next block begins
    current.position[j][axis] = i;
  }
  finish();
  return blocks;
}

template <class T>
double value_at(std::string_view blob, int channel) {
  return static_cast<double>(
      recording::load_le<T>(blob.data() + static_cast<std::size_t>(channel) * sizeof(T)));
}

}  // namespace

std::int64_t write_bvh(const recording::reader& rec, const export_selection& selection,
                       const std::filesystem::path& dir, bool force, std::ostream& out,
                       std::ostream& err) {
  struct person_take {
    std::filesystem::path path;
    std::vector<timed_pose> poses;
    double fallback;
  };
  std::vector<person_take> takes;
  std::int64_t damaged = 0;
  for (const auto& s : rec.streams()) {
    if (!named(selection.names, s) || s.type != "Mocap") continue;
    if (s.channel_format != "float32" && s.channel_format != "double64") continue;
    double scale = 1;
    std::vector<block_layout> blocks;
    try {
      blocks = layout_of(s, scale);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (blocks.empty()) continue;
    const bool single = s.channel_format == "float32";
    const std::size_t width = single ? 4 : 8;
    const recording::clock_map clock(rec.clock_offsets(s.id));
    std::map<long long, std::vector<timed_pose>> people;
    std::int64_t misfits = 0;
    rec.for_each_sample(s.id, [&](const recording::sample_row& row) {
      if (row.values.size() != static_cast<std::size_t>(s.channel_count) * width) {
        ++misfits;
        return;
      }
      if (!std::isfinite(row.stamp)) return;
      if (!selection.window.contains(on_recorder_clock(clock, row.stamp))) return;
      for (const auto& b : blocks) {
        timed_pose pose;
        pose.stamp = row.stamp;
        bool somebody = false;
        for (std::size_t j = 0; j < joint_count; ++j) {
          for (std::size_t k = 0; k < 3; ++k) {
            const double v = single ? value_at<float>(row.values, b.position[j][k])
                                    : value_at<double>(row.values, b.position[j][k]);
            pose.joints[j][k] = v * scale;
            somebody = somebody || v != 0;
          }
        }
        // A block of zeros is nobody; a joint that is not a number cannot be placed.
        if (!somebody) continue;
        bool finite = true;
        for (const auto& jt : pose.joints) finite = finite && std::isfinite(jt[0] + jt[1] + jt[2]);
        if (!finite) continue;
        const double id = b.tracking_id < 0 ? 0
                          : single          ? value_at<float>(row.values, b.tracking_id)
                                            : value_at<double>(row.values, b.tracking_id);
        // A tracking id is a whole number carried as a value; one past 2^53 names nobody.
        if (!(std::abs(id) <= 9007199254740992.0)) continue;
        auto& poses = people[static_cast<long long>(id)];
        // Two samples stamped alike: the later one holds; one stamped before the last kept
        // cannot be placed in time and is left out.
        if (!poses.empty() && pose.stamp < poses.back().stamp) continue;
        if (!poses.empty() && pose.stamp == poses.back().stamp) poses.pop_back();
        poses.push_back(pose);
      }
    });
    if (misfits != 0) {
      err << "navo export: " << printable(s.name) << ": " << misfits
          << " samples do not fit the stream's channels and were left out\n";
      damaged += misfits;
    }
    for (auto& [id, poses] : people) {
      const std::filesystem::path path = dir / (file_stem(s) + "-" + std::to_string(id) + ".bvh");
      takes.push_back(
          {path, std::move(poses), s.nominal_srate > 0 ? 1.0 / s.nominal_srate : 1.0 / 30});
    }
  }
  if (takes.empty()) {
    throw command_failed(
        "no skeleton in the streams exported: --bvh takes Mocap streams whose description places "
        "the twenty joints (channels with marker and type PositionX/Y/Z)");
  }
  for (const auto& t : takes) check_overwrite(t.path, force);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir)) {
    throw command_failed(dir.string() + ": cannot make the folder: " + ec.message());
  }
  for (const auto& t : takes) {
    std::ofstream file(t.path, std::ios::binary | std::ios::trunc);
    file << bvh_text(t.poses, t.fallback);
    file.close();
    if (!file) throw command_failed(t.path.string() + ": cannot write");
    out << t.path.string() << '\n';
  }
  return damaged;
}

}  // namespace navo_cli
