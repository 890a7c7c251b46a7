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
// Without ORVESSA_FAKE_SCENARIO the defaults of scenario.hpp hold: one sensor, no frames.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "scenario.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::fake {
namespace {

constexpr const char* runtime_name = "orvessa fake sensor runtime";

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

struct runtime_state {
  std::mutex mutex;
  std::unique_ptr<scenario> sc;
  std::map<std::int32_t, std::unique_ptr<fake_sensor>> sensors;
};

// Never destroyed: the sensors it owns must outlive every caller.
runtime_state& state() {
  static runtime_state* s = new runtime_state;
  return *s;
}

// Loads the scenario once; later calls see the same one.
result_code load(runtime_state& st) {
  if (st.sc) return SENSOR_OK;
  try {
    const auto path = env_value("ORVESSA_FAKE_SCENARIO");
    std::string text;
    if (path) {
      std::ifstream in(*path, std::ios::binary);
      if (!in) throw config_error("ORVESSA_FAKE_SCENARIO: cannot read " + *path);
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
    try {
      st.sc = std::make_unique<scenario>(parse_scenario(text));
    } catch (const config_error&) {
      throw;
    } catch (const std::exception& e) {
      throw config_error("ORVESSA_FAKE_SCENARIO: " + path.value_or("") + ":" + e.what());
    }
    return SENSOR_OK;
  } catch (const std::exception& e) {
    report_config_error(runtime_name, e);
    return SENSOR_ECONFIG;
  }
}

}  // namespace
}  // namespace orvessa::sensor::fake

using namespace orvessa::sensor::fake;

extern "C" SENSOR_RUNTIME_EXPORT result_code get_sensor_count(int32_t* count) {
  log_call("get_sensor_count");
  auto& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (const result_code r = load(st); r < 0) return r;
  if (st.sc->count_result < 0) return st.sc->count_result;
  if (count == nullptr) return SENSOR_EINVAL;
  *count = st.sc->count;
  return st.sc->count_result;
}

extern "C" SENSOR_RUNTIME_EXPORT result_code create_sensor_by_index(int32_t index,
                                                                    sensor_interface** sensor) {
  log_call("create_sensor_by_index " + std::to_string(index));
  auto& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (const result_code r = load(st); r < 0) return r;
  if (st.sc->create_result < 0) return st.sc->create_result;
  if (sensor == nullptr) return SENSOR_EINVAL;
  if (index < 0 || index >= st.sc->count) return SENSOR_ENODEV;
  auto& slot = st.sensors[index];
  if (!slot) slot = std::make_unique<fake_sensor>(*st.sc);
  *sensor = slot.get();
  return st.sc->create_result;
}
