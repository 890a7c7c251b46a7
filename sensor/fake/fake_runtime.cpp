// The scripted sensor runtime for tests: plays the scenario named by ORVESSA_FAKE_SCENARIO
// (see scenario.hpp) and appends every call with its arguments to the file named by
// ORVESSA_FAKE_LOG, one line each:
//
//   get_sensor_count
//   create_sensor_by_index INDEX
//   initialize FLAGS
//   enable_skeleton_tracking null|event FLAGS
//   sensor_identifier
//   get_next_skeleton_frame WAIT_MS cleared|dirty    (was the record all zero on entry?)
//
// Calls with a null out-pointer are refused (SENSOR_EINVAL) before they are logged. Without
// ORVESSA_FAKE_SCENARIO the defaults of scenario.hpp hold: one sensor, no frames.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "file_text.hpp"
#include "runtime_exports.hpp"
#include "scenario.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::fake {
namespace {

void log_call(const std::string& line) {
  const auto path = env_value("ORVESSA_FAKE_LOG");
  if (!path) return;
  if (std::FILE* f = std::fopen(path->c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What a failed wait leaves in the record: six tracked skeletons no real frame would hold, so
// that a caller which reads the record after a failure is caught by its tests.
void poison(skeleton_frame& frame) {
  std::memset(&frame, 0x7f, sizeof frame);
  for (auto& e : frame.entries) {
    e.tracking_state = SKELETON_TRACKED;
    e.tracking_id = 0xbad;
    for (auto& level : e.joint_levels) level = JOINT_TRACKED;
  }
}

class fake_sensor final : public sensor_base {
 public:
  explicit fake_sensor(const scenario& sc) : sc_(sc) {}

 protected:
  result_code initialize(std::uint32_t flags) override {
    log_call("initialize " + std::to_string(flags));
    if (sc_.initialize_result < 0) return sc_.initialize_result;
    const result_code r = sensor_base::initialize(flags);
    return r < 0 ? r : sc_.initialize_result;
  }

  result_code enable_skeleton_tracking(void* event, std::uint32_t flags) override {
    log_call(std::string("enable_skeleton_tracking ") + (event == nullptr ? "null" : "event") +
             " " + std::to_string(flags));
    if (sc_.enable_result < 0) return sc_.enable_result;
    const result_code r = sensor_base::enable_skeleton_tracking(event, flags);
    return r < 0 ? r : sc_.enable_result;
  }

  result_code next_frame(std::chrono::milliseconds wait, skeleton_frame& frame) override {
    static const skeleton_frame zero{};
    const bool cleared = std::memcmp(&frame, &zero, sizeof frame) == 0;
    log_call("get_next_skeleton_frame " + std::to_string(wait.count()) +
             (cleared ? " cleared" : " dirty"));
    if (!gate_open(wait) || next_ >= sc_.steps.size()) {
      if (next_ >= sc_.steps.size()) std::this_thread::sleep_for(wait);
      poison(frame);
      return SENSOR_ETIMEDOUT;
    }
    const step& s = sc_.steps[next_++];
    switch (s.what) {
      case step::kind::frame:
        frame = s.frame;
        // The header is the runtime's own; filling it lets the log show whether the caller
        // clears the record before the next request.
        std::memset(frame.header, 0xa5, sizeof frame.header);
        return SENSOR_OK;
      case step::kind::timeout:
        std::this_thread::sleep_for(wait);
        poison(frame);
        return s.code;
      case step::kind::fail:
        poison(frame);
        return s.code;
    }
    return SENSOR_EFAIL;
  }

  const wchar_t* identifier() override {
    log_call("sensor_identifier");
    return sc_.identifier ? sc_.identifier->c_str() : nullptr;
  }

 private:
  // Waits at most `wait` for the gate file; returns true once it exists.
  bool gate_open(std::chrono::milliseconds wait) {
    if (gate_seen_ || sc_.gate.empty()) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (exists(sc_.gate)) return gate_seen_ = true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const scenario& sc_;
  std::size_t next_ = 0;
  bool gate_seen_ = false;
};

// The scenario, read once when it can be; later calls see the same one.
struct script {
  std::mutex mutex;
  std::unique_ptr<scenario> sc;
};

// Never destroyed: the sensors hold on to the scenario until the process ends.
script& loaded() {
  static script* s = new script;
  return *s;
}

// Returns the scenario, reading it first where that has not been done yet.
// Throws config_error for a scenario file that cannot be read or parsed.
const scenario& load() {
  auto& s = loaded();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sc) return *s.sc;
  const auto path = env_value("ORVESSA_FAKE_SCENARIO");
  std::string text;
  if (path) {
    try {
      text = read_file_text(*path);
    } catch (const config_error& e) {
      throw config_error(std::string("ORVESSA_FAKE_SCENARIO: ") + e.what());
    }
  }
  try {
    s.sc = std::make_unique<scenario>(parse_scenario(text));
  } catch (const std::exception& e) {
    throw config_error("ORVESSA_FAKE_SCENARIO: " + path.value_or("") + ":" + e.what());
  }
  return *s.sc;
}

// The runtime's description for its C exports: the scenario's results, every call logged.
struct fake_runtime {
  using sensor_type = fake_sensor;
  static constexpr const char* name = "orvessa fake sensor runtime";

  static result_code count(std::int32_t& count) {
    log_call("get_sensor_count");
    const scenario& sc = load();
    if (sc.count_result >= 0) count = sc.count;
    return sc.count_result;
  }

  static result_code check(std::int32_t index) {
    log_call("create_sensor_by_index " + std::to_string(index));
    const scenario& sc = load();
    if (sc.create_result < 0) return sc.create_result;
    if (index < 0 || index >= sc.count) return SENSOR_ENODEV;
    return sc.create_result;
  }

  static std::unique_ptr<fake_sensor> make(std::int32_t /*index*/) {
    return std::make_unique<fake_sensor>(load());
  }
};

}  // namespace
}  // namespace orvessa::sensor::fake

ORVESSA_SENSOR_RUNTIME_EXPORTS(orvessa::sensor::fake::fake_runtime)
