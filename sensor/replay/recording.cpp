#include "recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "bvh.hpp"
#include "file_text.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay {
namespace {

const char* const joint_labels[SKELETON_JOINT_COUNT] = {
    "HipCenter",     "Spine",      "ShoulderCenter", "Head",      "ShoulderLeft",
    "ElbowLeft",     "WristLeft",  "HandLeft",       "ShoulderRight", "ElbowRight",
    "WristRight",    "HandRight",  "HipLeft",        "KneeLeft",  "AnkleLeft",
    "FootLeft",      "HipRight",   "KneeRight",      "AnkleRight", "FootRight"};

// Our joint j is line msr_line[j] (1-based) of a frame of that dataset.
constexpr int msr_line[SKELETON_JOINT_COUNT] = {7,  4,  3, 20, 1,  8,  10, 12, 2,  9,
                                                11, 13, 5, 14, 16, 18, 6,  15, 17, 19};

std::string seconds_text(double s);

struct reader {
  const std::string& name;
  int line = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw config_error(name + ":" + std::to_string(line) + ": " + what);
  }

  double number(const std::string& word) const {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v)) {
      fail("\"" + word + "\" is not a number");
    }
    // Larger values are no time stamp or coordinate, and would not survive becoming a float.
    if (std::abs(v) > 1e15) fail("\"" + word + "\" is out of range");
    return v;
  }

  // Fails for a frame that comes sooner after the one before than a camera delivers one.
  void check_step(double step_s) const {
    if (!is_camera_step(step_s)) {
      fail("a step of " + seconds_text(step_s) + " after the frame before; a camera takes at least " +
           seconds_text(min_step_s));
    }
  }
};

std::string seconds_text(double s) {
  std::ostringstream text;
  text.precision(9);
  text << s << " s";
  return text.str();
}

std::vector<std::string> split_blanks(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> split_commas(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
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
  if (header.size() < 61) r.fail("the header names fewer than twenty joints");
  static const char axes[] = {'X', 'Y', 'Z'};
  for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
    for (int a = 0; a < 3; ++a) {
      const std::string want = std::string(joint_labels[j]) + axes[a];
      if (header[static_cast<std::size_t>(1 + 3 * j + a)] != want) {
        r.fail("column " + std::to_string(2 + 3 * j + a) + " is not " + want);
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
      if (f.time_s == rec.frames.back().time_s) continue;  // the same frame again
      r.check_step(f.time_s - rec.frames.back().time_s);
    }
    for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
      f.joints[j] = at(r.number(fields[1 + 3 * j]), r.number(fields[2 + 3 * j]),
                       r.number(fields[3 + 3 * j]));
    }
    rec.frames.push_back(f);
  }
}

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
    for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
      f.joints[j] = at(r.number(words[1 + 3 * j]), r.number(words[2 + 3 * j]),
                       r.number(words[3 + 3 * j]));
    }
    rec.frames.push_back(f);
  }
}

void parse_msr(std::istringstream& in, reader& r, recording& rec) {
  std::vector<std::array<double, 4>> rows;
  for (std::string text; std::getline(in, text);) {
    ++r.line;
    const auto words = split_blanks(text);
    if (words.empty()) continue;
    if (words.size() != 4) r.fail("expected 4 numbers, found " + std::to_string(words.size()));
    rows.push_back({r.number(words[0]), r.number(words[1]), r.number(words[2]),
                    r.number(words[3])});
  }
  if (rows.size() % SKELETON_JOINT_COUNT != 0) {
    r.fail(std::to_string(rows.size()) + " joint lines are not whole frames of twenty");
  }
  rec.has_levels = true;
  for (std::size_t k = 0; k < rows.size() / SKELETON_JOINT_COUNT; ++k) {
    recorded_frame f;
    f.time_s = static_cast<double>(k) / 15.0;
    for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
      const auto& row = rows[k * SKELETON_JOINT_COUNT + static_cast<std::size_t>(msr_line[j] - 1)];
      f.joints[j] = at(row[0], row[1], row[2]);
      // A confidence of one half or more is a tracked joint, any other above zero inferred.
      f.levels[j] = row[3] >= 0.5 ? JOINT_TRACKED : row[3] > 0 ? JOINT_INFERRED : JOINT_NOT_TRACKED;
    }
    rec.frames.push_back(f);
  }
}

}  // namespace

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
  if (words.size() == 61) return "utkinect";
  if (words.size() == 4) return "msr_action3d";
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
  std::vector<double> steps;
  for (std::size_t i = 1; i < rec.frames.size(); ++i) {
    steps.push_back(rec.frames[i].time_s - rec.frames[i - 1].time_s);
  }
  if (steps.empty()) {
    rec.step_s = 1.0 / 30.0;
  } else {
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    rec.step_s = steps[steps.size() / 2];
  }
  return rec;
}

recording read_recording(const std::string& path) {
  if (is_navo_recording(path)) return read_navo_recording(path);
  recording rec = parse_recording(read_file_text(path), path);
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos) rec.name = path.substr(slash + 1);
  return rec;
}

}  // namespace orvessa::sensor::replay
