/*
 * Turns the text of a recorded take into a `recording` whose frames start at time 0, hold the
 * joints in our order and come with a typical step. read_recording sends navo files to their own
 * reader and passes other files on as text, whose first non-blank line decides the parser. The
 * line-based parsers append frames to one shared `recording` and advance the line count of one
 * `reader`, so a failure names the line being read. BVH text goes through bvh::parse and
 * bvh::retarget instead. Whatever the parser, parse_recording_as then refuses an empty or overlong
 * result and works out the step.
 */
#include "recording.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>
#include <utility>

#include "bvh.hpp"
#include "file_text.hpp"
#include "number_text.hpp"
#include "sensor/joints.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay {
namespace {

// The line (1-based) of a frame of that dataset that holds each of our joints.
constexpr std::pair<joint, int> msr_lines[] = {
    {joint::hip_center, 7},   {joint::spine, 4},         {joint::shoulder_center, 3},
    {joint::head, 20},        {joint::shoulder_left, 1}, {joint::elbow_left, 8},
    {joint::wrist_left, 10},  {joint::hand_left, 12},    {joint::shoulder_right, 2},
    {joint::elbow_right, 9},  {joint::wrist_right, 11},  {joint::hand_right, 13},
    {joint::hip_left, 5},     {joint::knee_left, 14},    {joint::ankle_left, 16},
    {joint::foot_left, 18},   {joint::hip_right, 6},     {joint::knee_right, 15},
    {joint::ankle_right, 17}, {joint::foot_right, 19}};
// Catches a row missing from the table or one too many, but not a joint or a line number given
// twice.
static_assert(std::size(msr_lines) == joint_count);

std::string seconds_text(double s) {
  return number_text(s) + " s";
}

// Keeps a reference to the name, so the string must outlive it. The parsers advance `line` before
// they look at a line's contents.
struct reader {
  const std::string& name;
  int line = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw config_error(name + ":" + std::to_string(line) + ": " + what);
  }

  double number(const std::string& word) const {
    const auto v = read_number<double>(word);
    if (!v) fail("\"" + word + "\" is not a number");
    // Larger values are no time stamp or coordinate, and would not survive becoming a float.
    if (std::abs(*v) > 1e15) fail("\"" + word + "\" is out of range");
    return *v;
  }

  // Fails for a frame that comes sooner after the one before than a camera delivers one.
  void check_step(double step_s) const {
    if (!is_camera_step(step_s)) {
      fail("a step of " + seconds_text(step_s) +
           " after the frame before; a camera takes at least " + seconds_text(min_step_s));
    }
  }
};

// Extraction skips every run of white space, a trailing '\r' included, so a blank line gives no
// words even with CRLF endings.
std::vector<std::string> split_blanks(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Empty fields are kept, so "a,,b" gives three and later columns do not shift. The line is taken
// by value because the '\r' that getline leaves is cut off here.
std::vector<std::string> split_commas(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
    // After the last comma `comma` is npos; the length is then far too large and substr stops at
    // the end of the line.
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

joint_position at(double x, double y, double z) {
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f};
}

void parse_kinder_gator(std::istringstream& in, reader& r, recording& rec) {
  std::string text;
  std::getline(in, text);
  r.line = 1;
  const auto header = split_commas(text);
  // 61 is the time stamp plus 20 joints of 3 axes. The highest column looked up below is 1 + 3 *
  // 19 + 2 = 60, so this check must come first.
  if (header.size() < 61) r.fail("the header names fewer than twenty joints");
  static const char axes[] = {'X', 'Y', 'Z'};
  for (const joint j : all_joints) {
    for (std::size_t a = 0; a < 3; ++a) {
      const std::size_t column = 1 + 3 * joint_index(j) + a;  // after the time stamp
      const std::string want = joint_name(j) + std::string(1, axes[a]);
      // Rows are read by position alone, so the header has to prove the order. For the joint of
      // index 2 and axis Y the column is 1 + 6 + 1 = 8, reported as column 9.
      if (header[column] != want) {
        r.fail("column " + std::to_string(column + 1) + " is not " + want);
      }
    }
  }
  double first = 0;
  while (std::getline(in, text)) {
    ++r.line;
    if (split_blanks(text).empty()) continue;
    const auto fields = split_commas(text);
    if (fields.size() < 61) r.fail("a row has fewer than 61 fields");
    const double ms = r.number(fields[0]);
    recorded_frame f;
    if (rec.frames.empty()) first = ms;
    f.time_s = (ms - first) / 1000.0;
    if (!rec.frames.empty()) {
      if (f.time_s < rec.frames.back().time_s) r.fail("the time stamp goes back");
      // The first row of a stamp is kept and its repeats are dropped; `timeline` refuses times
      // that do not increase.
      if (f.time_s == rec.frames.back().time_s) continue;  // the same frame again
      r.check_step(f.time_s - rec.frames.back().time_s);
    }
    for (std::size_t j = 0; j < joint_count; ++j) {
      f.joints[j] =
          at(r.number(fields[1 + 3 * j]), r.number(fields[2 + 3 * j]), r.number(fields[3 + 3 * j]));
    }
    rec.frames.push_back(f);
  }
}

// Time comes from the frame index at 30 per second, so gaps survive: indices 10, 11 and 13 become
// 0, 1/30 and 3/30 s.
void parse_utkinect(std::istringstream& in, reader& r, recording& rec) {
  double first = 0, last = 0;
  for (std::string text; std::getline(in, text);) {
    ++r.line;
    const auto words = split_blanks(text);
    if (words.empty()) continue;
    if (words.size() != 61) r.fail("expected 61 numbers, found " + std::to_string(words.size()));
    const double index = r.number(words[0]);
    if (!rec.frames.empty()) {
      if (index < last) r.fail("the frame index goes back");
      if (index == last) continue;  // a second estimate of the same frame
      r.check_step((index - last) / 30.0);
    } else {
      first = index;
    }
    last = index;
    recorded_frame f;
    f.time_s = (index - first) / 30.0;
    for (std::size_t j = 0; j < joint_count; ++j) {
      f.joints[j] =
          at(r.number(words[1 + 3 * j]), r.number(words[2 + 3 * j]), r.number(words[3 + 3 * j]));
    }
    rec.frames.push_back(f);
  }
}

// The lines carry neither a time nor a frame number: each run of twenty non-blank lines is a
// frame, and frames are spaced 1/15 s apart.
void parse_msr(std::istringstream& in, reader& r, recording& rec) {
  std::vector<std::array<double, 4>> rows;
  for (std::string text; std::getline(in, text);) {
    ++r.line;
    const auto words = split_blanks(text);
    if (words.empty()) continue;
    if (words.size() != 4) r.fail("expected 4 numbers, found " + std::to_string(words.size()));
    rows.push_back(
        {r.number(words[0]), r.number(words[1]), r.number(words[2]), r.number(words[3])});
  }
  // No rows at all pass this check and are refused later by parse_recording_as.
  if (rows.size() % joint_count != 0) {
    r.fail(std::to_string(rows.size()) + " joint lines are not whole frames of twenty");
  }
  rec.has_levels = true;
  for (std::size_t k = 0; k < rows.size() / joint_count; ++k) {
    recorded_frame f;
    f.time_s = static_cast<double>(k) / 15.0;
    for (const auto& [j, line] : msr_lines) {
      const auto& row = rows[k * joint_count + static_cast<std::size_t>(line - 1)];
      f.joints[joint_index(j)] = at(row[0], row[1], row[2]);
      // A confidence of one half or more is a tracked joint, any other above zero inferred.
      f.levels[joint_index(j)] = row[3] >= 0.5 ? JOINT_TRACKED
                                 : row[3] > 0  ? JOINT_INFERRED
                                               : JOINT_NOT_TRACKED;
    }
    rec.frames.push_back(f);
  }
}

}  // namespace

// A median keeps one long gap from stretching the step: 0.033, 0.033 and 2 s give 0.033. With
// fewer than two frames there is no step to measure, and `single` is returned.
double median_step_s(const std::vector<recorded_frame>& frames, double single) {
  if (frames.size() < 2) return single;
  std::vector<double> steps;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    steps.push_back(frames[i].time_s - frames[i - 1].time_s);
  }
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  // Only the middle element needs its sorted place. For an even count it is the larger of the two
  // middle steps.
  std::nth_element(steps.begin(), middle, steps.end());
  return *middle;
}

// Compares whole microseconds, so a step that rounding leaves a hair under the minimum still
// counts. Steps of 1 s or more return first, which keeps huge ones away from llround, where they
// would not fit.
bool is_camera_step(double step_s) {
  if (!std::isfinite(step_s)) return false;
  return step_s >= 1 || std::llround(step_s * 1e6) >= std::llround(min_step_s * 1e6);
}

std::string recording_format(const std::string& text) {
  // The format shows in the first line that holds anything.
  std::string first;
  {
    std::istringstream peek(text);
    while (std::getline(peek, first) && split_blanks(first).empty()) {
    }
  }
  const auto words = split_blanks(first);
  if (first.rfind("Timestamp,", 0) == 0) return "kinder_gator";
  // Only the number of words is checked here; the chosen parser finds out whether they are
  // numbers.
  if (words.size() == 61) return "utkinect";
  if (words.size() == 4) return "msr_action3d";
  // A byte order mark is no blank, so it stays attached to the first word.
  if (!words.empty() && (words[0] == "HIERARCHY" || words[0] == "\xEF\xBB\xBFHIERARCHY")) {
    return "bvh";
  }
  return "";
}

recording parse_recording(const std::string& text, const std::string& name) {
  return parse_recording_as(recording_format(text), text, name);
}

recording parse_recording_as(const std::string& format, const std::string& text,
                             const std::string& name) {
  recording rec;
  rec.name = name;
  rec.format = format;
  reader r{name};
  std::istringstream in(text);
  if (format == "kinder_gator") {
    parse_kinder_gator(in, r, rec);
  } else if (format == "utkinect") {
    parse_utkinect(in, r, rec);
  } else if (format == "msr_action3d") {
    parse_msr(in, r, rec);
  } else if (format == "bvh") {
    rec.frames = bvh::retarget(bvh::parse(text, name), name);
  } else {
    r.line = 1;
    r.fail("not a recording the replay reads (kinder_gator, utkinect, msr_action3d or bvh)");
  }
  if (rec.frames.empty()) {
    r.line = 1;
    r.fail("the recording holds no frame");
  }
  if (rec.frames.back().time_s > max_duration_s) {
    r.line = 1;
    r.fail("the recording lasts more than a week");
  }
  // `timeline` adds this step after the last frame to close a pass. A single frame gets 1/30 s.
  rec.step_s = median_step_s(rec.frames, 1.0 / 30.0);
  return rec;
}

recording read_recording(const std::string& path) {
  if (is_navo_recording(path)) return read_navo_recording(path);
  // Parsed under the full path so that messages show it; afterwards the name is cut to the last
  // component. `player` seeds the synthesised levels from that name, so they do not depend on the
  // directory.
  recording rec = parse_recording(read_file_text(path), path);
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos) rec.name = path.substr(slash + 1);
  return rec;
}

}  // namespace orvessa::sensor::replay
