/*
 * Turns the text of a script into the scenario that the fake runtime plays. Each line is cut at
 * '#', split into words and handled by the branch for its first word, which either sets a field of
 * the scenario or adds a step. The lines that describe a skeleton write into the latest frame step
 * through a pointer, so their place in the script matters. A statement that cannot be read throws,
 * so no half-filled scenario is returned.
 */
#include "scenario.hpp"

#include <sstream>

#include "number_text.hpp"

namespace orvessa::sensor::fake {

namespace {

// The text starts with the line number because load() puts the path and a colon before it, giving
// PATH:7: followed by the reason.
[[noreturn]] void fail_at(int line, const std::string& what) {
  throw std::runtime_error(std::to_string(line) + ": " + what);
}

std::int64_t integer(const std::string& word, std::int64_t low, std::int64_t high, int line) {
  const auto v = read_integer(word, 0);
  // The bounds are inclusive, and checking them here keeps the casts at the call sites from
  // changing a value.
  if (!v || *v < low || *v > high) {
    fail_at(line, "\"" + word + "\" is not an integer from " + std::to_string(low) + " to " +
                      std::to_string(high));
  }
  return *v;
}

// Any value a float holds, infinities and NaN too: a script may hand the program what no real
// tracker would.
float real(const std::string& word, int line) {
  const auto v = read_number<float>(word, out_of_range::keep);
  if (!v) fail_at(line, "\"" + word + "\" is not a number");
  return *v;
}

result_code code(const std::string& word, int line) {
  return static_cast<result_code>(integer(word, INT32_MIN, INT32_MAX, line));
}

// Decodes UTF-8; a malformed sequence is an error rather than a guess.
std::wstring decode_utf8(const std::string& s, int line) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int more = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      cp = b & 0x1f, more = 1;
    } else if ((b & 0xf0) == 0xe0) {
      cp = b & 0x0f, more = 2;
    } else if ((b & 0xf8) == 0xf0) {
      cp = b & 0x07, more = 3;
    } else {
      fail_at(line, "identifier is not UTF-8");
    }
    // The last continuation byte must lie inside the string before the loop reads it. A lone 0xC3
    // has more = 1 and size 1, so 0 + 1 >= 1 fails.
    if (i + static_cast<std::size_t>(more) >= s.size() && more > 0) {
      fail_at(line, "identifier is not UTF-8");
    }
    for (int k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xc0) != 0x80) fail_at(line, "identifier is not UTF-8");
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (c & 0x3f);
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

skeleton_entry& slot_of(step* current, const std::vector<std::string>& w, int line) {
  if (current == nullptr) fail_at(line, "\"" + w[0] + "\" outside a frame");
  if (w.size() < 2) fail_at(line, "\"" + w[0] + "\" needs a slot");
  // The range check is what keeps the array index within the entries.
  return current->frame.entries[integer(w[1], 0, SKELETON_ENTRY_COUNT - 1, line)];
}

}  // namespace

// Slot 2, joint 16 gives (2.5, 0.25, 2.25, 1). The divisors are powers of two, so floats hold the
// values exactly, and joint / 32 stays below 1, so no two slots share an x.
joint_position default_joint(int slot, int joint) {
  return {static_cast<float>(slot) + static_cast<float>(joint) / 32.0f,
          static_cast<float>(joint) / 64.0f, 2.0f + static_cast<float>(slot) / 8.0f, 1.0f};
}

// Empty text yields the defaults, which load() relies on when no script is named.
scenario parse_scenario(const std::string& text) {
  scenario sc;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  step* current = nullptr;  // the frame being filled in
  while (std::getline(in, raw)) {
    ++line;
    if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
    std::istringstream words(raw);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string& key = w[0];
    // The limits count the keyword itself.
    const auto need = [&](std::size_t low, std::size_t high) {
      if (w.size() < low || w.size() > high) fail_at(line, "wrong number of words for " + key);
    };
    if (key == "count") {
      need(2, 3);
      sc.count = static_cast<std::int32_t>(integer(w[1], INT32_MIN, INT32_MAX, line));
      if (w.size() == 3) sc.count_result = code(w[2], line);
    } else if (key == "create") {
      need(2, 2);
      sc.create_result = code(w[1], line);
    } else if (key == "initialize") {
      need(2, 2);
      sc.initialize_result = code(w[1], line);
    } else if (key == "enable") {
      need(2, 2);
      sc.enable_result = code(w[1], line);
    } else if (key == "identifier") {
      need(2, 5);
      // Only a lone "none" clears the identifier; "none pad x 6" is text and becomes "nonexx".
      if (w[1] == "none" && w.size() == 2) {
        sc.identifier.reset();
      } else {
        std::wstring id = decode_utf8(w[1], line);
        if (w.size() != 2) {
          // Three or four words pass need() and are refused here. The pad character must be a
          // single byte.
          if (w.size() != 5 || w[2] != "pad" || w[3].size() != 1) {
            fail_at(line, "expected: identifier TEXT pad C LENGTH");
          }
          const auto length = static_cast<std::size_t>(integer(w[4], 0, 1 << 20, line));
          // Padding never shortens: "ab pad x 5" gives "abxxx", while a longer text stays whole.
          if (id.size() < length) id.append(length - id.size(), static_cast<wchar_t>(w[3][0]));
        }
        sc.identifier = id;
      }
    } else if (key == "gate") {
      need(2, 2);
      sc.gate = w[1];
    } else if (key == "frame") {
      need(1, 1);
      sc.steps.emplace_back();
      // Growing the vector may move its steps, so every branch that adds one must reset or clear
      // this pointer.
      current = &sc.steps.back();
      for (int s = 0; s < SKELETON_ENTRY_COUNT; ++s) {
        for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
          current->frame.entries[s].joints[j] = default_joint(s, j);
        }
      }
    } else if (key == "entry") {
      need(5, 5);
      skeleton_entry& e = slot_of(current, w, line);
      e.tracking_state = static_cast<std::int32_t>(integer(w[2], INT32_MIN, INT32_MAX, line));
      e.tracking_id = static_cast<std::uint32_t>(integer(w[3], 0, UINT32_MAX, line));
      e.quality_flags = static_cast<std::uint32_t>(integer(w[4], 0, UINT32_MAX, line));
    } else if (key == "levels") {
      if (w.size() != 3 && w.size() != 2 + SKELETON_JOINT_COUNT) {
        fail_at(line, "levels takes a slot and one or twenty levels");
      }
      skeleton_entry& e = slot_of(current, w, line);
      for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
        // Words 0 and 1 are the keyword and the slot, so joint j has its level at word 2 + j.
        const std::string& word = w.size() == 3 ? w[2] : w[2 + static_cast<std::size_t>(j)];
        e.joint_levels[j] = static_cast<std::int32_t>(integer(word, INT32_MIN, INT32_MAX, line));
      }
    } else if (key == "joints") {
      need(2 + 4 * SKELETON_JOINT_COUNT, 2 + 4 * SKELETON_JOINT_COUNT);
      skeleton_entry& e = slot_of(current, w, line);
      for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
        // Four words per joint: joint 3 takes words 14 to 17.
        e.joints[j] = {real(w[2 + 4 * j], line), real(w[3 + 4 * j], line), real(w[4 + 4 * j], line),
                       real(w[5 + 4 * j], line)};
      }
    } else if (key == "timeout") {
      need(1, 1);
      sc.steps.push_back({step::kind::timeout, {}, SENSOR_ETIMEDOUT});
      // Skeleton lines after this are refused until another frame begins.
      current = nullptr;
    } else if (key == "fail") {
      need(2, 2);
      const result_code c = code(w[1], line);
      // Callers take zero or more as success and would read the poisoned record as a frame.
      if (c >= 0) fail_at(line, "fail needs a negative code");
      sc.steps.push_back({step::kind::fail, {}, c});
      current = nullptr;
    } else {
      fail_at(line, "unknown statement \"" + key + "\"");
    }
  }
  return sc;
}

}  // namespace orvessa::sensor::fake
