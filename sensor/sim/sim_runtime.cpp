// The simulator runtime: the default sensor runtime on a machine with no camera. It reports
// ORVESSA_SIM_SENSORS sensors (default one) and plays the scene of scene.hpp at 30 frames a
// second on the real clock, starting when tracking is enabled.

#include <map>
#include <memory>
#include <mutex>

#include "scene.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::sim {
namespace {

constexpr const char* runtime_name = "orvessa simulator";

class sim_sensor final : public sensor_base {
 public:
  // Sensor 0 plays the seed itself, so that ORVESSA_SIM_SEED names what a run shows; the
  // others play seeds of their own.
  sim_sensor(const settings& s, int index)
      : scene_(index == 0 ? s.seed : mix(s.seed, static_cast<std::uint64_t>(index)), s.people),
        schedule_(frames_per_second),
        clock_(schedule_),
        id_(std::wstring(s.id.begin(), s.id.end()) + L"-" + std::to_wstring(index)) {}

 protected:
  void tracking_enabled() override { clock_.start(); }

  result_code next_frame(std::chrono::milliseconds wait, skeleton_frame& frame) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto n = clock_.next(std::max(left, std::chrono::milliseconds(0)));
      if (!n) return SENSOR_ETIMEDOUT;
      scene_.render(*n, frame);
      if ((tracking_flags() & SKELETON_TRACKING_EVERY_FRAME) != 0 || anyone(frame)) {
        return SENSOR_OK;
      }
    }
  }

  const wchar_t* identifier() override { return id_.c_str(); }

 private:
  static bool anyone(const skeleton_frame& frame) {
    for (const auto& e : frame.entries) {
      if (e.tracking_state == SKELETON_TRACKED) return true;
    }
    return false;
  }

  scene scene_;
  steady_schedule schedule_;
  frame_clock clock_;
  std::wstring id_;
};

struct runtime_state {
  std::mutex mutex;
  std::map<std::int32_t, std::unique_ptr<sim_sensor>> sensors;
};

// Never destroyed: the sensors it owns must outlive every caller.
runtime_state& state() {
  static runtime_state* s = new runtime_state;
  return *s;
}

}  // namespace
}  // namespace orvessa::sensor::sim

using namespace orvessa::sensor;

extern "C" SENSOR_RUNTIME_EXPORT result_code get_sensor_count(int32_t* count) {
  if (count == nullptr) return SENSOR_EINVAL;
  try {
    *count = sim::read_settings().sensors;
    return SENSOR_OK;
  } catch (const std::exception& e) {
    report_config_error(sim::runtime_name, e);
    return SENSOR_ECONFIG;
  }
}

extern "C" SENSOR_RUNTIME_EXPORT result_code create_sensor_by_index(int32_t index,
                                                                    sensor_interface** sensor) {
  if (sensor == nullptr) return SENSOR_EINVAL;
  try {
    const sim::settings s = sim::read_settings();
    if (index < 0 || index >= s.sensors) return SENSOR_ENODEV;
    auto& st = sim::state();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto& slot = st.sensors[index];
    if (!slot) slot = std::make_unique<sim::sim_sensor>(s, index);
    *sensor = slot.get();
    return SENSOR_OK;
  } catch (const std::exception& e) {
    report_config_error(sim::runtime_name, e);
    return SENSOR_ECONFIG;
  }
}
