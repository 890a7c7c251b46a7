#pragma once

// What the runtimes in this tree share: the C operation table filled in from one C++ class,
// the life-cycle rules every sensor follows, the frame clock and the settings parser.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "sensor/runtime.hpp"

namespace orvessa::sensor {

// A setting of a runtime holds a value it cannot use; the message names the variable.
class config_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one diagnostic line to standard error, prefixed with the runtime's name. Used only
// for settings the runtime rejects, so that the user learns why the count failed.
void report_config_error(const char* runtime, const std::exception& e) noexcept;

// Returns the variable's value, or nothing when it is unset. An empty value counts as unset.
std::optional<std::string> env_value(const char* name);

// Returns the variable as an integer in [low, high], or fallback when unset.
// Throws config_error naming the variable for anything else.
std::int64_t env_integer(const char* name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high);

// Returns the variable as a finite number in [low, high], or fallback when unset.
// Throws config_error naming the variable for anything else.
double env_number(const char* name, double fallback, double low, double high);

// One sensor. The derived class supplies the frames and the identifier; this class fills in
// the operation table, enforces the life cycle (initialize with SENSOR_INITIALIZE_SKELETON,
// then enable_skeleton_tracking, then frames), checks arguments, and keeps exceptions from
// crossing the C boundary (they become SENSOR_EFAIL).
class sensor_base : public sensor_interface {
 public:
  sensor_base();
  virtual ~sensor_base();
  sensor_base(const sensor_base&) = delete;
  sensor_base& operator=(const sensor_base&) = delete;

  bool tracking() const { return tracking_; }
  std::uint32_t tracking_flags() const { return tracking_flags_; }

 protected:
  virtual result_code initialize(std::uint32_t flags);
  virtual result_code enable_skeleton_tracking(void* frame_ready_event, std::uint32_t flags);
  // Called with tracking enabled and a valid record.
  virtual result_code next_frame(std::chrono::milliseconds wait, skeleton_frame& frame) = 0;
  virtual const wchar_t* identifier() = 0;
  // Called once tracking is on; a good moment to start the frame clock.
  virtual void tracking_enabled() {}

 private:
  static const sensor_operations table_;
  static sensor_base* self(sensor_interface* s);
  static result_code call_initialize(sensor_interface* s, std::uint32_t flags) noexcept;
  static result_code call_enable(sensor_interface* s, void* event, std::uint32_t flags) noexcept;
  static result_code call_next(sensor_interface* s, std::uint32_t wait_ms,
                               skeleton_frame* frame) noexcept;
  static const wchar_t* call_identifier(sensor_interface* s) noexcept;

  std::uint32_t init_flags_ = 0;
  bool initialized_ = false;
  bool tracking_ = false;
  std::uint32_t tracking_flags_ = 0;
};

// When frame n of a sequence is due, in nanoseconds after the clock's start.
class frame_schedule {
 public:
  static constexpr std::int64_t never = INT64_MAX;
  virtual ~frame_schedule() = default;
  // Returns when frame n (n >= 0, due times increasing with n) is due, or `never`.
  virtual std::int64_t due_ns(std::int64_t n) const = 0;
  // Returns the largest n due at or before elapsed_ns, or -1 when none is.
  virtual std::int64_t newest_due(std::int64_t elapsed_ns) const = 0;
};

// A steady schedule of `rate` frames a second, frame 0 at the start.
class steady_schedule final : public frame_schedule {
 public:
  explicit steady_schedule(std::int64_t frames_per_second) : rate_(frames_per_second) {}
  std::int64_t due_ns(std::int64_t n) const override;
  std::int64_t newest_due(std::int64_t elapsed_ns) const override;

 private:
  std::int64_t rate_;
};

// Hands out frame numbers as their due times come, the way a camera does: a caller that is
// behind gets the newest frame (older ones are dropped), a caller that is early sleeps until
// the next one is due, or for the whole wait limit when it is not due within it.
class frame_clock {
 public:
  explicit frame_clock(const frame_schedule& schedule) : schedule_(schedule) {}
  // Starts the clock now; frame 0 is due at once on a steady schedule.
  void start();
  // Returns the frame number handed out, or nothing when the wait passed first.
  std::optional<std::int64_t> next(std::chrono::milliseconds wait);
  // Returns the nanoseconds since start() (0 before it).
  std::int64_t elapsed_ns() const;

 private:
  const frame_schedule& schedule_;
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false;
  std::int64_t last_ = -1;
};

// A 64-bit mix of its arguments (splitmix64 steps): the runtimes' deterministic randomness.
std::uint64_t mix(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0);

// Returns a value in [0, 1) from a mixed hash.
inline double unit(std::uint64_t h) {
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// The camera every runtime here pretends to be: fields of view in degrees.
inline constexpr double horizontal_fov_deg = 58.5;
inline constexpr double vertical_fov_deg = 45.6;

// Returns the SKELETON_CLIPPED_* edges a point lies beyond (0 when it is in view).
std::uint32_t clipped_edges(const joint_position& p);

// Sets the levels and quality flags of a filled-in tracked entry: a joint beyond an edge of the
// view is JOINT_NOT_TRACKED and sets that edge's flag; hands, wrists, feet and ankles now and
// then drop to JOINT_INFERRED (and rarely JOINT_NOT_TRACKED) for a fraction of a second, as a
// real tracker's do; every other joint is JOINT_TRACKED. Deterministic in (seed, person, time).
void synthesise_levels(skeleton_entry& entry, std::uint64_t seed, std::uint64_t person,
                       double time_s);

// Converts ASCII to a wide string (the runtimes' identifiers are ASCII so that any locale
// converts them).
std::wstring widen_ascii(const std::string& text);

}  // namespace orvessa::sensor
