/*
 * Turns BVH text into a motion, or throws a config_error naming the file and line. parse gathers
 * word tokens up to MOTION and hands them to parse_hierarchy, which fills the joints and the
 * channel count, then reads the remaining lines itself as header lines or frames. The hierarchy
 * must come first, because its channel count is the width each frame line is checked against.
 * Frame values go into one flat list, and a joint's first is the place of its channels within a
 * frame.
 */
#include "bvh_parse.hpp"

#include <algorithm>
#include <cmath>

#include "number_text.hpp"
#include "recording.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay::bvh {
namespace {

// Channel values and offsets beyond this are not motion capture; the bound keeps every sum
// of them finite (and representable as float) however deep the hierarchy.
constexpr double largest_value = 1e6;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // Trailing blanks leave i == start at the end of the line, which must not add an empty word. A
    // blank line gives an empty list.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The text split at '\n' (a '\r' before it is blank like any other), so CRLF, LF and files
// that mix them read alike.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The piece after the last '\n' counts as a line even when empty: "a\n" gives "a" and "", and
  // empty text gives one empty line, so the list is never empty.
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The word is a view into the text given to parse, so a token must not outlive that text. Lines
// count from 1.
struct token {
  std::string_view word;
  int line = 0;
};

class reader {
 public:
  explicit reader(const std::string& name) : name_(name) {}

  [[noreturn]] void fail(int line, const std::string& what) const { fail_at(name_, line, what); }

  // Returns the word as a value no larger than largest_value.
  double number(const token& t) const {
    const double v = any_number(t);
    if (std::abs(v) > largest_value)
      fail(t.line, "\"" + std::string(t.word) + "\" is out of range");
    return v;
  }

  // Returns the word as a whole number from 0 to `most`.
  std::size_t count(const token& t, std::size_t most) const {
    const double v = any_number(t);
    // These tests run on the double, before the cast, because converting a value that size_t
    // cannot hold is undefined. 2.5 fails the floor test.
    if (v < 0 || v != std::floor(v) || v > static_cast<double>(most)) {
      fail(t.line,
           "\"" + std::string(t.word) + "\" is not a count from 0 to " + std::to_string(most));
    }
    return static_cast<std::size_t>(v);
  }

 private:
  double any_number(const token& t) const {
    const std::string word(t.word);
    const auto v = read_number<double>(word, out_of_range::underflow_is_zero);
    if (!v) fail(t.line, "\"" + word + "\" is not a number");
    return *v;
  }

  // Held by reference: the string given to the constructor must outlive the reader, as parse's own
  // parameter does.
  const std::string& name_;
};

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
  // Hands out the next token and advances i, which expect and begin_joint share through it.
  // Running out of tokens is reported on the file's last line, with `where` finishing the
  // sentence.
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
  // Refers to its joint by index, since m.joints may reallocate as it grows.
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
    // Catches "ROOT {", where the brace would otherwise be taken as the name.
    if (name == "{" || name == "}") r.fail(at.line, "a joint without a name");
    joint j;
    j.name = std::move(name);
    // The innermost joint still open is the parent; with none open this is a root. Several ROOT
    // blocks are accepted, each with parent -1.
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
  for (;;) {
    const token& t = take(open.empty() ? "before MOTION" : "inside the hierarchy");
    if (open.empty()) {
      if (same_word(t.word, "MOTION")) {
        if (m.joints.empty()) r.fail(t.line, "the hierarchy holds no joint");
        // take has already stepped past MOTION, hence the - 1.
        return i - 1;
      }
      if (!same_word(t.word, "ROOT")) {
        r.fail(t.line, "expected ROOT or MOTION, found \"" + std::string(t.word) + "\"");
      }
      if (m.joints.empty()) m.hierarchy_line = t.line;
      begin_joint(t, std::string(take("inside the hierarchy").word), false);
      continue;
    }
    // o and owner refer into vectors that begin_joint grows, so neither may be used after a call
    // to it in the same pass.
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
      // The running total is this joint's place in a frame line, so it is read before n is added
      // below. A root with 6 channels gets 0, a following joint with 3 gets 6, and the next one 9.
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
      // An end site is stored as a joint of its own, without channels, so it takes an index in
      // m.joints and gets a position in pose.
      begin_joint(t, "End Site", true);
    } else if (t.word == "}") {
      // OFFSET is required for joints and end sites alike, while a joint may leave out CHANNELS.
      if (!o.has_offset) r.fail(t.line, owner + " has no OFFSET");
      open.pop_back();
    } else {
      r.fail(t.line, "unexpected \"" + std::string(t.word) + "\" in " + owner);
    }
  }
}

}  // namespace

bool same_word(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, whatever the locale: 'A' is 65 and 'a' is 97. The size test below
  // comes first so that std::equal cannot read past b.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

void fail_at(const std::string& name, int line, const std::string& what) {
  throw config_error(name + ":" + std::to_string(line) + ": " + what);
}

motion parse(const std::string& text, const std::string& name) {
  const reader r(name);
  std::string_view all(text);
  // Left in place, the mark would become part of the first word, which would then not match
  // HIERARCHY.
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);  // a byte-order mark
  const auto lines = lines_of(all);
  const int last_line = static_cast<int>(lines.size());

  // The hierarchy is free-form (braces may share lines); the motion is one frame a line.
  std::vector<token> tokens;
  // lines.size() means MOTION has not been found. In that case parse_hierarchy runs out of tokens
  // and throws, so lines[motion_line] below stays in range.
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
  // Token gathering stopped at MOTION, so "Frames: 2" behind it would go unread; here the last
  // word is "2" and the file is refused.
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
    // Header lines are recognized only before the first frame, in either order; later ones are
    // treated as frame lines. A repeated header is accepted if it gives the same value.
    if (m.frame_count == 0 && same_word(words[0], "Frames:")) {
      if (words.size() != 2) r.fail(line, "expected \"Frames: COUNT\"");
      // The declared count is only compared, never used to reserve memory, so a huge count in a
      // short file costs nothing.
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
      // With "Frames: 0" the first frame line already fails here. Without a Frames: line, frames
      // are counted until the text ends.
      if (has_count && m.frame_count == declared) {
        r.fail(line, "more frame lines than \"Frames: " + std::to_string(declared) + "\"");
      }
      if (words.size() != m.channel_count) {
        r.fail(line, "expected " + std::to_string(m.channel_count) + " numbers, found " +
                         std::to_string(words.size()));
      }
      for (const auto& w : t) m.values.push_back(r.number(w));
      // Counted once its whole row is stored, so values holds frame_count * channel_count numbers
      // between lines: 3 frames of 6 channels make 18.
      ++m.frame_count;
      next_line = line + 1;
    }
  }
  if (has_count && m.frame_count < declared) {
    r.fail(std::min(next_line, last_line), "the file ends after " + std::to_string(m.frame_count) +
                                               " of " + std::to_string(declared) + " frames");
  }
  // Reached with "Frames: 0" or no Frames: line at all, when no frame line followed.
  if (m.frame_count == 0) r.fail(std::min(next_line, last_line), "the motion holds no frame");
  // Without a Frame Time: line the motion runs at 30 frames a second.
  if (!has_time) m.frame_time_s = 1.0 / 30.0;
  return m;
}

}  // namespace orvessa::sensor::replay::bvh
