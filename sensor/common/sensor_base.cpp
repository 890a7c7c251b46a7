/*
 * Connects the C operation table to virtual methods of a sensor object, and supplies the settings,
 * timing and synthetic-data helpers around it. A call through the table is checked for null, cast
 * back to its object and forwarded, with exceptions turned into a failure value. Frames are
 * refused until tracking is on, which in turn needs an earlier initialize with the skeleton flag.
 * The frame clock asks a schedule which frame is due and remembers the last one it handed out, so
 * that numbers only rise between starts.
 */
#include "sensor_base.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "number_text.hpp"
#include "sensor/joints.hpp"

namespace orvessa::sensor {

void report_config_error(const char* runtime, const std::exception& e) noexcept {
  std::fprintf(stderr, "%s: %s\n", runtime, e.what());
  std::fflush(stderr);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::int64_t env_integer(const char* name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
  const auto text = env_value(name);
  if (!text) return fallback;
  const auto v = read_integer(*text);
  if (!v || *v < low || *v > high) {
    throw config_error(std::string(name) + " must be an integer from " + std::to_string(low) +
                       " to " + std::to_string(high) + ", not \"" + *text + "\"");
  }
  return *v;
}

double env_number(const char* name, double fallback, double low, double high) {
  const auto text = env_value(name);
  if (!text) return fallback;
  const auto v = read_number<double>(*text);
  // The reader has already refused nan, which would pass both comparisons because they are false
  // for it.
  if (!v || *v < low || *v > high) {
    throw config_error(std::string(name) + " must be a number from " + number_text(low) + " to " +
                       number_text(high) + ", not \"" + *text + "\"");
  }
  return *v;
}

// The entries are matched by position, so their order must follow the members of
// sensor_operations.
const sensor_operations sensor_base::table_ = {
    &sensor_base::call_initialize,
    &sensor_base::call_enable,
    &sensor_base::call_next,
    &sensor_base::call_identifier,
};

sensor_base::sensor_base() : sensor_interface{&table_} {}
sensor_base::~sensor_base() = default;

// The cast holds only for a pointer to the interface part of a sensor_base; it also adjusts the
// address if that part is not at the object's start.
sensor_base* sensor_base::self(sensor_interface* s) {
  return static_cast<sensor_base*>(s);
}

result_code sensor_base::initialize(std::uint32_t flags) {
  init_flags_ = flags;
  initialized_ = true;
  return SENSOR_OK;
}

result_code sensor_base::enable_skeleton_tracking(void* /*frame_ready_event*/,
                                                  std::uint32_t flags) {
  if (!initialized_ || (init_flags_ & SENSOR_INITIALIZE_SKELETON) == 0) return SENSOR_ESTATE;
  // Enabling again replaces the flags but does not repeat the hook, so a clock started there keeps
  // its count.
  const bool first = !tracking_;
  tracking_ = true;
  tracking_flags_ = flags;
  if (first) tracking_enabled();
  return SENSOR_OK;
}

result_code sensor_base::call_initialize(sensor_interface* s, std::uint32_t flags) noexcept {
  if (s == nullptr) return SENSOR_EINVAL;
  try {
    return self(s)->initialize(flags);
  } catch (...) {
    // These entry points are noexcept, so an exception that got past this handler would end the
    // process.
    return SENSOR_EFAIL;
  }
}

result_code sensor_base::call_enable(sensor_interface* s, void* event,
                                     std::uint32_t flags) noexcept {
  if (s == nullptr) return SENSOR_EINVAL;
  try {
    return self(s)->enable_skeleton_tracking(event, flags);
  } catch (...) {
    return SENSOR_EFAIL;
  }
}

result_code sensor_base::call_next(sensor_interface* s, std::uint32_t wait_ms,
                                   skeleton_frame* frame) noexcept {
  if (s == nullptr || frame == nullptr) return SENSOR_EINVAL;
  try {
    sensor_base* sensor = self(s);
    if (!sensor->tracking_) return SENSOR_ESTATE;
    return sensor->next_frame(std::chrono::milliseconds(wait_ms), *frame);
  } catch (...) {
    return SENSOR_EFAIL;
  }
}

const wchar_t* sensor_base::call_identifier(sensor_interface* s) noexcept {
  if (s == nullptr) return nullptr;
  try {
    return self(s)->identifier();
  } catch (...) {
    return nullptr;
  }
}

// Whole seconds are split off first, which also keeps the product small. At 30 frames a second,
// frame 31 is due at 1 s + 1,000,000,000 / 30 = 1,033,333,333 ns.
std::int64_t steady_schedule::due_ns(std::int64_t n) const {
  // Integer arithmetic keeps the frames on the exact grid however long the clock runs.
  return n / rate_ * 1'000'000'000 + n % rate_ * 1'000'000'000 / rate_;
}

std::int64_t steady_schedule::newest_due(std::int64_t elapsed_ns) const {
  if (elapsed_ns < 0) return -1;
  const std::int64_t whole = elapsed_ns / 1'000'000'000;
  const std::int64_t part = elapsed_ns % 1'000'000'000;
  // Only an estimate, as due times are rounded down. At 30 frames a second, 33,333,333 ns gives 0
  // here, yet frame 1 is due at exactly that time, so the first loop raises n to 1.
  std::int64_t n = whole * rate_ + part * rate_ / 1'000'000'000;
  while (due_ns(n + 1) <= elapsed_ns) ++n;  // rounding of the division above
  while (n >= 0 && due_ns(n) > elapsed_ns) --n;
  return n;
}

void frame_clock::start() {
  start_ = std::chrono::steady_clock::now();
  started_ = true;
  // Makes a restarted clock count from frame 0 again.
  last_ = -1;
}

std::int64_t frame_clock::elapsed_ns() const {
  if (!started_) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start_)
      .count();
}

std::optional<std::int64_t> frame_clock::next(std::chrono::milliseconds wait) {
  if (!started_) start();
  const std::int64_t elapsed = elapsed_ns();
  const std::int64_t newest = schedule_.newest_due(elapsed);
  // With frame 3 handed out last and 7 the newest due, this returns 7, and 4 to 6 are never
  // delivered.
  if (newest > last_) {
    last_ = newest;
    return newest;
  }
  const std::int64_t due = schedule_.due_ns(last_ + 1);
  const std::int64_t wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  // The test for never comes first so that its huge value is not added to the start time below.
  if (due != frame_schedule::never && due - elapsed <= wait_ns) {
    // Sleeping until an absolute time keeps delays from adding up from frame to frame. If the
    // thread wakes late, the following call catches up.
    std::this_thread::sleep_until(start_ + std::chrono::nanoseconds(due));
    return ++last_;
  }
  std::this_thread::sleep_for(wait);
  return std::nullopt;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  auto step = [](std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  };
  // Each argument is folded in between two steps, so its position matters as well as its value.
  return step(step(step(step(a) ^ b) ^ c) ^ d);
}

std::uint32_t clipped_edges(const joint_position& p) {
  // Half the angle gives the view's half-width per unit of depth: tan(29.25°) is about 0.56, so at
  // z = 2 a point is clipped beyond x = 1.12 on either side.
  static const double tan_h = std::tan(horizontal_fov_deg / 2.0 * M_PI / 180.0);
  static const double tan_v = std::tan(vertical_fov_deg / 2.0 * M_PI / 180.0);
  std::uint32_t edges = 0;
  const auto x = static_cast<double>(p.x), y = static_cast<double>(p.y),
             z = static_cast<double>(p.z);
  if (x > z * tan_h) edges |= SKELETON_CLIPPED_RIGHT;
  if (x < -z * tan_h) edges |= SKELETON_CLIPPED_LEFT;
  if (y > z * tan_v) edges |= SKELETON_CLIPPED_TOP;
  if (y < -z * tan_v) edges |= SKELETON_CLIPPED_BOTTOM;
  return edges;
}

void synthesise_levels(skeleton_entry& entry, std::uint64_t seed, std::uint64_t person,
                       double time_s) {
  // Extremities, the two outer joints of each limb, are what a depth tracker loses first:
  // they are small and often occluded.
  static const auto extremity = [] {
    std::array<bool, joint_count> outer{};
    for (const limb& l : {left_arm, right_arm, left_leg, right_leg}) {
      // Relies on each limb listing its joints from the body outwards, with the outer two at
      // indices 2 and 3.
      outer[joint_index(l[2])] = outer[joint_index(l[3])] = true;
    }
    return outer;
  }();
  constexpr double window_s = 0.5;
  // At 1.3 s the window is number 2 and the position within it 0.6.
  const auto window = static_cast<std::uint64_t>(std::floor(time_s / window_s));
  const double in_window = time_s / window_s - std::floor(time_s / window_s);
  std::uint32_t flags = 0;
  for (std::size_t j = 0; j < joint_count; ++j) {
    const std::uint32_t edges = clipped_edges(entry.joints[j]);
    flags |= edges;
    std::int32_t level = JOINT_TRACKED;
    // Clipping takes precedence, so a joint out of view gets no random dropout.
    if (edges != 0) {
      level = JOINT_NOT_TRACKED;
    } else if (extremity[j]) {
      // The hash depends on the window and not on the exact time, so all frames within a window
      // agree on the dropout and the level does not flicker.
      const std::uint64_t h = mix(seed, person, static_cast<std::uint64_t>(j), window);
      const double pick = unit(h);
      // About one window in twenty-five drops a given joint, for part of the window.
      if (pick < 0.04) {
        // The start lies in the first half and the length is 0.2 to 0.5 of a window (0.1 to 0.25
        // s), so a dropout ends within its own window.
        const double begin = unit(mix(h, 1)) * 0.5;
        const double end = begin + 0.2 + unit(mix(h, 2)) * 0.3;
        if (in_window >= begin && in_window < end) {
          // 0.006 out of 0.04 makes about 15 in 100 dropouts a full loss.
          level = pick < 0.006 ? JOINT_NOT_TRACKED : JOINT_INFERRED;
        }
      }
    }
    entry.joint_levels[j] = level;
  }
  entry.quality_flags = flags;
}

std::wstring widen_ascii(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test below without
    // this cast. Each non-ASCII byte becomes its own underscore, so a two-byte UTF-8 character
    // gives two.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x80 ? static_cast<wchar_t>(u) : L'_');
  }
  return out;
}

}  // namespace orvessa::sensor
