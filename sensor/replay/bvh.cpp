#include "bvh.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "sensor_base.hpp"

namespace orvessa::sensor::replay::bvh {
namespace {

// Channel values and offsets beyond this are not motion capture; the bound keeps every sum
// of them finite (and representable as float) however deep the hierarchy.
constexpr double largest_value = 1e6;

// Keywords and joint names compare without regard to ASCII case, as files in the wild vary.
bool same_word(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so the result does not depend on the locale, and the bytes of
  // non-ASCII names must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes go first because this form of std::equal reads as many characters from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// '\n' is absent because lines_of() has already cut the text there.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words are views into the line and live only as long as its text. A blank line gives an empty
// list, which parse() uses to skip it.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The text split at '\n' (a '\r' before it is blank like any other), so CRLF, LF and files
// that mix them read alike.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Holds at least one line even for empty text, and text ending in '\n' gives a last empty one:
  // "a\n" becomes "a" and "".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The word points into the text given to parse(), so a token must not outlive that call; whatever
// is kept, such as a joint name, is copied. Lines count from 1.
struct token {
  std::string_view word;
  int line = 0;
};

// Converts tokens and raises errors that carry the file name and line. It keeps a reference to the
// name, so the string must outlive the reader.
class reader {
 public:
  explicit reader(const std::string& name) : name_(name) {}

  [[noreturn]] void fail(int line, const std::string& what) const {
    throw config_error(name_ + ":" + std::to_string(line) + ": " + what);
  }

  // Returns the word as a value no larger than largest_value.
  double number(const token& t) const {
    const double v = any_number(t);
    if (std::abs(v) > largest_value)
      fail(t.line, "\"" + std::string(t.word) + "\" is out of range");
    return v;
  }

  // Returns the word as a whole number from 0 to `most`.
  std::size_t count(const token& t, std::size_t most) const {
    // Goes through any_number() and not number(), because the frame count may be up to
    // 100,000,000, well above largest_value. "1e2" passes as 100, while "2.5" fails the floor
    // test.
    const double v = any_number(t);
    if (v < 0 || v != std::floor(v) || v > static_cast<double>(most)) {
      fail(t.line,
           "\"" + std::string(t.word) + "\" is not a count from 0 to " + std::to_string(most));
    }
    return static_cast<std::size_t>(v);
  }

 private:
  double any_number(const token& t) const {
    // strtod needs a terminating null, which a view into the middle of the text does not have,
    // hence the copy.
    const std::string word(t.word);
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // reject good numbers.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    // Overflow and underflow both give ERANGE; the size of the result tells them apart. "1e-400"
    // becomes 0, while "1e400" comes back huge and fails below.
    if (errno == ERANGE && std::abs(v) < 1) return 0;  // an underflow is zero
    // The test of *end refuses words that are only partly numeric, such as "12abc"; isfinite
    // refuses "nan" and "inf", which strtod accepts.
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v)) {
      fail(t.line, "\"" + word + "\" is not a number");
    }
    return v;
  }

  const std::string& name_;
};

// Leaves c untouched when the word is no channel.
bool channel_named(std::string_view word, channel& c) {
  static const std::pair<const char*, channel> names[] = {
      {"Xposition", channel::x_position}, {"Yposition", channel::y_position},
      {"Zposition", channel::z_position}, {"Xrotation", channel::x_rotation},
      {"Yrotation", channel::y_rotation}, {"Zrotation", channel::z_rotation}};
  for (const auto& [n, value] : names) {
    if (same_word(word, n)) {
      c = value;
      return true;
    }
  }
  return false;
}

// Reads the hierarchy from tokens[0]; returns the index of the MOTION token.
std::size_t parse_hierarchy(const std::vector<token>& tokens, int last_line, const reader& r,
                            motion& m) {
  std::size_t i = 0;
  // All reading of tokens goes through here, so a file that stops at any point ends in a message
  // and not in a read past the list.
  auto take = [&](const char* where) -> const token& {
    if (i == tokens.size()) r.fail(last_line, std::string("the file ends ") + where);
    return tokens[i++];
  };
  auto expect = [&](const char* word) {
    const token& t = take("inside the hierarchy");
    if (!same_word(t.word, word)) {
      r.fail(t.line, std::string("expected ") + word + ", found \"" + std::string(t.word) + "\"");
    }
  };
  // Refers to its joint by index because m.joints grows while joints are open, which can move its
  // elements. The two flags catch repeated lines and a missing OFFSET.
  struct open_joint {
    int index;
    bool end_site;
    bool has_offset = false;
    bool has_channels = false;
  };
  // Joints whose '}' is still to come; a list rather than recursion, so that no nesting depth
  // can exhaust the stack.
  std::vector<open_joint> open;
  auto begin_joint = [&](const token& at, std::string name, bool end_site) {
    // In "ROOT {" the brace would be taken as the name, so it is refused here.
    if (name == "{" || name == "}") r.fail(at.line, "a joint without a name");
    joint j;
    j.name = std::move(name);
    // The innermost open joint is the parent. It was appended before its children could be read,
    // so a parent's index is always below its child's, the order pose() needs.
    j.parent = open.empty() ? -1 : open.back().index;
    j.line = at.line;
    m.joints.push_back(std::move(j));
    expect("{");
    open.push_back({static_cast<int>(m.joints.size() - 1), end_site});
  };

  const token& first = take("before HIERARCHY");
  if (!same_word(first.word, "HIERARCHY")) {
    r.fail(first.line, "expected HIERARCHY, found \"" + std::string(first.word) + "\"");
  }
  // Whether a joint is open decides what may come next: outside, only ROOT or MOTION; inside, the
  // contents of the innermost joint. Several ROOTs are accepted, each with parent -1.
  for (;;) {
    const token& t = take(open.empty() ? "before MOTION" : "inside the hierarchy");
    if (open.empty()) {
      if (same_word(t.word, "MOTION")) {
        if (m.joints.empty()) r.fail(t.line, "the hierarchy holds no joint");
        // take() has already stepped past MOTION, hence the minus one.
        return i - 1;
      }
      if (!same_word(t.word, "ROOT")) {
        r.fail(t.line, "expected ROOT or MOTION, found \"" + std::string(t.word) + "\"");
      }
      if (m.joints.empty()) m.hierarchy_line = t.line;
      begin_joint(t, std::string(take("inside the hierarchy").word), false);
      continue;
    }
    // This reference and the owner name below point into vectors that begin_joint() grows, so
    // neither may be used after a call to it.
    open_joint& o = open.back();
    const std::string& owner = m.joints[static_cast<std::size_t>(o.index)].name;
    if (same_word(t.word, "OFFSET")) {
      if (o.has_offset) r.fail(t.line, "a second OFFSET for " + owner);
      o.has_offset = true;
      vec3& v = m.joints[static_cast<std::size_t>(o.index)].offset;
      v.x = r.number(take("inside the hierarchy"));
      v.y = r.number(take("inside the hierarchy"));
      v.z = r.number(take("inside the hierarchy"));
    } else if (same_word(t.word, "CHANNELS")) {
      if (o.end_site) r.fail(t.line, "an End Site has no channels");
      if (o.has_channels) r.fail(t.line, "a second CHANNELS for " + owner);
      o.has_channels = true;
      const std::size_t n = r.count(take("inside the hierarchy"), 6);
      joint& j = m.joints[static_cast<std::size_t>(o.index)];
      // Channels are numbered through the file in the order they are declared. With 6 channels on
      // the root and 3 on the next joint, first is 0 and then 6, and a third joint would start at
      // 9.
      j.first = m.channel_count;
      for (std::size_t k = 0; k < n; ++k) {
        const token& c = take("inside the hierarchy");
        channel ch{};
        if (!channel_named(c.word, ch)) {
          r.fail(c.line, "\"" + std::string(c.word) + "\" is not a channel");
        }
        if (std::find(j.channels.begin(), j.channels.end(), ch) != j.channels.end()) {
          r.fail(c.line, "channel " + std::string(c.word) + " twice for " + j.name);
        }
        j.channels.push_back(ch);
      }
      m.channel_count += n;
    } else if (same_word(t.word, "JOINT") && !o.end_site) {
      begin_joint(t, std::string(take("inside the hierarchy").word), false);
    } else if (same_word(t.word, "End") && !o.end_site) {
      expect("Site");
      // A word from the file cannot contain a blank, so this name never collides with that of a
      // declared joint.
      begin_joint(t, "End Site", true);
    } else if (t.word == "}") {
      // OFFSET is required but CHANNELS is not; a joint without channels simply keeps its place
      // relative to its parent.
      if (!o.has_offset) r.fail(t.line, owner + " has no OFFSET");
      open.pop_back();
    } else {
      r.fail(t.line, "unexpected \"" + std::string(t.word) + "\" in " + owner);
    }
  }
}

using mat3 = std::array<std::array<double, 3>, 3>;

// Vectors are columns, so the product applied to a vector turns it by b first and then by a.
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

// Right-handed turns: 90 degrees about x takes +y to +z, about y takes +z to +x, and about z takes
// +x to +y.
mat3 rotation(channel axis, double degrees) {
  const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  switch (axis) {
    case channel::x_rotation:
      return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
    case channel::y_rotation:
      return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
    // Stands for z_rotation. A position channel would land here too, so callers must sort those
    // out first, as pose() does.
    default:
      return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
  }
}

}  // namespace

motion parse(const std::string& text, const std::string& name) {
  const reader r(name);
  std::string_view all(text);
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);  // a byte-order mark
  const auto lines = lines_of(all);
  const int last_line = static_cast<int>(lines.size());

  // The hierarchy is free-form (braces may share lines); the motion is one frame a line.
  std::vector<token> tokens;
  std::size_t motion_line = lines.size();
  for (std::size_t l = 0; l < lines.size() && motion_line == lines.size(); ++l) {
    for (const auto w : words_of(lines[l])) {
      tokens.push_back({w, static_cast<int>(l + 1)});
      if (same_word(w, "MOTION")) {
        motion_line = l;
        break;
      }
    }
  }
  motion m;
  const std::size_t at = parse_hierarchy(tokens, last_line, r, m);
  if (!same_word(words_of(lines[motion_line]).back(), "MOTION")) {
    r.fail(tokens[at].line, "something follows MOTION on its line");
  }
  if (m.channel_count == 0) r.fail(m.hierarchy_line, "the hierarchy has no channels");

  bool has_count = false, has_time = false;
  std::size_t declared = 0;
  int next_line = static_cast<int>(motion_line) + 2;
  for (std::size_t l = motion_line + 1; l < lines.size(); ++l) {
    const int line = static_cast<int>(l + 1);
    const auto words = words_of(lines[l]);
    if (words.empty()) continue;
    std::vector<token> t;
    for (const auto w : words) t.push_back({w, line});
    if (m.frame_count == 0 && same_word(words[0], "Frames:")) {
      if (words.size() != 2) r.fail(line, "expected \"Frames: COUNT\"");
      const std::size_t n = r.count(t[1], 100'000'000);
      if (has_count && n != declared) r.fail(line, "a second Frames: line that disagrees");
      has_count = true;
      declared = n;
    } else if (m.frame_count == 0 && same_word(words[0], "Frame")) {
      if (words.size() != 3 || !same_word(words[1], "Time:")) {
        r.fail(line, "expected \"Frame Time: SECONDS\"");
      }
      const double s = r.number(t[2]);
      if (!is_camera_step(s) || s > max_frame_time_s) {
        r.fail(line, "a frame time must be at least 0.001 s and at most 10 s");
      }
      if (has_time && s != m.frame_time_s) r.fail(line, "a second Frame Time: that disagrees");
      has_time = true;
      m.frame_time_s = s;
    } else {
      if (has_count && m.frame_count == declared) {
        r.fail(line, "more frame lines than \"Frames: " + std::to_string(declared) + "\"");
      }
      if (words.size() != m.channel_count) {
        r.fail(line, "expected " + std::to_string(m.channel_count) + " numbers, found " +
                         std::to_string(words.size()));
      }
      for (const auto& w : t) m.values.push_back(r.number(w));
      ++m.frame_count;
      next_line = line + 1;
    }
  }
  if (has_count && m.frame_count < declared) {
    r.fail(std::min(next_line, last_line), "the file ends after " + std::to_string(m.frame_count) +
                                               " of " + std::to_string(declared) + " frames");
  }
  if (m.frame_count == 0) r.fail(std::min(next_line, last_line), "the motion holds no frame");
  if (!has_time) m.frame_time_s = 1.0 / 30.0;
  return m;
}

std::vector<vec3> pose(const motion& m, std::size_t f) {
  // Any f past the last frame gives the rest pose, in which channel values count as zero.
  const double* values = f < m.frame_count ? m.frame(f) : nullptr;
  std::vector<vec3> where(m.joints.size());
  std::vector<mat3> turn(m.joints.size());
  for (std::size_t j = 0; j < m.joints.size(); ++j) {
    const joint& jt = m.joints[j];
    // Position channels add to the OFFSET and do not replace it.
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
          // Each rotation multiplies from the right, so channels listed Z, X, Y give Rz * Rx * Ry.
          r = product(r, rotation(jt.channels[k], v));
      }
    }
    if (jt.parent < 0) {
      where[j] = t;
      turn[j] = r;
    } else {
      const auto p = static_cast<std::size_t>(jt.parent);
      // The parent's turn is final because parents come first. A joint's own rotation moves its
      // children, not itself: with the parent turned 90 degrees about z, an offset of (10, 0, 0)
      // lands at (0, 10, 0) from the parent.
      const vec3 moved = rotate(turn[p], t);
      where[j] = {where[p].x + moved.x, where[p].y + moved.y, where[p].z + moved.z};
      turn[j] = product(turn[p], r);
    }
  }
  return where;
}

namespace {

// Which joint of a BVH skeleton stands for each of ours, by the names the common skeleton
// conventions give it, in order of preference. ShoulderCenter, the base of the neck, is the
// joint named Neck where there is one (it is where `navo export --bvh` puts it), or else the
// midpoint of the two shoulders.
struct target {
  int ours;
  // Unused places are null, which ends the search in retarget().
  std::array<const char*, 4> names;
};
// Has no entry in targets; retarget() fills it from joints 4 and 8 once those are set.
constexpr std::size_t shoulder_center = 2;
const target targets[] = {
    {0, {"Hips", "Hip", "Pelvis"}},
    {1, {"Spine", "Chest"}},
    {3, {"Head"}},
    {4, {"LeftArm", "LeftShoulder"}},
    {5, {"LeftForeArm", "LeftElbow"}},
    {6, {"LeftHand", "LeftWrist"}},
    {7, {"LeftHandIndex1", "LFingers", "LeftFingerBase", "lhand"}},
    {8, {"RightArm", "RightShoulder"}},
    {9, {"RightForeArm", "RightElbow"}},
    {10, {"RightHand", "RightWrist"}},
    {11, {"RightHandIndex1", "RFingers", "RightFingerBase", "rhand"}},
    {12, {"LeftUpLeg", "LeftHip"}},
    {13, {"LeftLeg", "LeftKnee"}},
    {14, {"LeftFoot", "LeftAnkle"}},
    {15, {"LeftToeBase", "LeftToe"}},
    {16, {"RightUpLeg", "RightHip"}},
    {17, {"RightLeg", "RightKnee"}},
    {18, {"RightFoot", "RightAnkle"}},
    {19, {"RightToeBase", "RightToe"}},
};
const char* const our_names[SKELETON_JOINT_COUNT] = {
    "HipCenter",  "Spine",     "ShoulderCenter", "Head",          "ShoulderLeft",
    "ElbowLeft",  "WristLeft", "HandLeft",       "ShoulderRight", "ElbowRight",
    "WristRight", "HandRight", "HipLeft",        "KneeLeft",      "AnkleLeft",
    "FootLeft",   "HipRight",  "KneeRight",      "AnkleRight",    "FootRight"};

// Length units BVH files come in, as meters: CMU's capture units, centimeters, millimeters,
// inches and meters.
constexpr double units_m[] = {0.056444, 0.01, 0.001, 0.0254, 1.0};
constexpr double person_m = 1.7;  // how tall the unit makes the skeleton at rest

}  // namespace

std::vector<recorded_frame> retarget(const motion& m, const std::string& name) {
  const reader r(name);
  std::array<std::size_t, SKELETON_JOINT_COUNT> source{};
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
          source[static_cast<std::size_t>(t.ours)] = j;
          found = true;
        }
      }
      if (found) break;
    }
    if (!found) {
      r.fail(m.hierarchy_line, std::string("not a body the replay can map: no joint ") + looked +
                                   " for " + our_names[t.ours]);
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
  if (!(height > 0)) r.fail(m.hierarchy_line, "the skeleton at rest has no size");
  double scale = units_m[0];
  for (const double u : units_m) {
    if (std::abs(std::log(height * u / person_m)) < std::abs(std::log(height * scale / person_m))) {
      scale = u;
    }
  }

  auto between = [](const vec3& a, const vec3& b) {
    return vec3{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
  };
  std::vector<std::array<vec3, SKELETON_JOINT_COUNT>> frames(m.frame_count);
  for (std::size_t f = 0; f < m.frame_count; ++f) {
    const auto all = pose(m, f);
    for (const target& t : targets) {
      frames[f][static_cast<std::size_t>(t.ours)] = all[source[static_cast<std::size_t>(t.ours)]];
    }
    frames[f][shoulder_center] =
        neck != m.joints.end() ? all[static_cast<std::size_t>(neck - m.joints.begin())]
                               : between(frames[f][4], frames[f][8]);
  }

  // Turn the take about the vertical so that the subject faces +z at the first frame: forward
  // is left (from the right hip to the left, or else shoulder to shoulder) across up.
  double fx = 0, fz = 0;
  for (const auto& [left, right] : {std::pair{12, 16}, std::pair{4, 8}}) {
    const vec3& l = frames[0][static_cast<std::size_t>(left)];
    const vec3& rt = frames[0][static_cast<std::size_t>(right)];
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
    for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
      const vec3& p = frames[f][j];
      out[f].joints[j] = {static_cast<float>(p.x), static_cast<float>(p.y),
                          static_cast<float>(p.z + distance), 1.0f};
    }
  }
  return out;
}

}  // namespace orvessa::sensor::replay::bvh
