// The simulator runtime: the default sensor runtime on a machine with no camera. It reports
// ORVESSA_SIM_SENSORS sensors (default one) and plays the scene of scene.hpp at 30 frames a
// second on the real clock, starting when tracking is enabled.

#include <memory>

#include "runtime_exports.hpp"
#include "scene.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::sim {
namespace {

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

// The runtime's description for its C exports.
struct sim_runtime {
  using sensor_type = sim_sensor;
  static constexpr const char* name = "orvessa simulator";

  static result_code count(std::int32_t& count) {
    count = read_settings().sensors;
    return SENSOR_OK;
  }

  static result_code check(std::int32_t index) {
    return index >= 0 && index < read_settings().sensors ? SENSOR_OK : SENSOR_ENODEV;
  }

  static std::unique_ptr<sim_sensor> make(std::int32_t index) {
    return std::make_unique<sim_sensor>(read_settings(), index);
  }
};

}  // namespace
}  // namespace orvessa::sensor::sim

ORVESSA_SENSOR_RUNTIME_EXPORTS(orvessa::sensor::sim::sim_runtime)
