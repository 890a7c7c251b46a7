// The replay runtime: one sensor that plays recordings of real people (recording.hpp) on the
// real clock, from the first frame asked for after tracking is enabled (a camera's frames go
// by while the program gets ready; a recording's first frames wait). Its settings, from the
// environment:
//
//   ORVESSA_REPLAY_FILES    required: one to six recording paths separated by ':'. Each file
//                           is one person, in entry slot 0, 1, ...; the first file's frame
//                           times are the sensor's frame times.
//   ORVESSA_REPLAY_LOOP     1 (default) plays the files over and over, each loop a new visit
//                           with a new tracking id; 0 plays them once, then no more frames come
//   ORVESSA_REPLAY_SPACING  0 to 3 meters, default 0.8: how far apart across the view the
//                           people of several files stand (the recordings share one spot)
//
// Tracking levels and quality flags are synthesised where a recording has none (see
// synthesise_levels()); joints beyond an edge of the view are not tracked in any case.

#include <algorithm>
#include <memory>

#include "player.hpp"
#include "runtime_exports.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay {
namespace {

struct settings {
  std::vector<std::string> files;
  bool loop = true;
  double spacing_m = 0.8;
};

settings read_settings() {
  settings s;
  const auto files = env_value("ORVESSA_REPLAY_FILES");
  if (!files) throw config_error("ORVESSA_REPLAY_FILES names no recording");
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = files->find(':', start);
    const std::string path = files->substr(start, colon - start);
    if (path.empty()) throw config_error("ORVESSA_REPLAY_FILES holds an empty path");
    s.files.push_back(path);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (s.files.size() > SKELETON_ENTRY_COUNT) {
    throw config_error("ORVESSA_REPLAY_FILES names more than six recordings");
  }
  s.loop = env_integer("ORVESSA_REPLAY_LOOP", 1, 0, 1) == 1;
  s.spacing_m = env_number("ORVESSA_REPLAY_SPACING", 0.8, 0.0, 3.0);
  return s;
}

std::wstring identifier_of(const std::vector<recording>& recs) {
  std::string id = "orvessa-replay";
  for (const auto& r : recs) id += ":" + r.name;
  return widen_ascii(id);  // any locale must convert it: non-ASCII becomes '_'
}

class replay_sensor final : public sensor_base {
 public:
  explicit replay_sensor(const settings& s)
      : player_(read_all(s.files), s.loop, s.spacing_m),
        clock_(player_.schedule()),
        id_(identifier_of(player_.recordings())) {}

 protected:
  result_code next_frame(std::chrono::milliseconds wait, skeleton_frame& frame) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto n = clock_.next(std::max(left, std::chrono::milliseconds(0)));
      if (!n) return SENSOR_ETIMEDOUT;
      const bool someone = player_.render(*n, frame);
      if (someone || (tracking_flags() & SKELETON_TRACKING_EVERY_FRAME) != 0) return SENSOR_OK;
    }
  }

  const wchar_t* identifier() override { return id_.c_str(); }

 private:
  static std::vector<recording> read_all(const std::vector<std::string>& files) {
    std::vector<recording> recs;
    for (const auto& path : files) recs.push_back(read_recording(path));
    return recs;
  }

  player player_;
  frame_clock clock_;  // started by the first frame asked for (frame_clock::next())
  std::wstring id_;
};

// The runtime's description for its C exports: one sensor, whose recordings are read when it
// is made; counting reads them too, so that a file it cannot play fails the count.
struct replay_runtime {
  using sensor_type = replay_sensor;
  static constexpr const char* name = "orvessa replay";

  static result_code count(std::int32_t& count) {
    const auto s = read_settings();
    for (const auto& path : s.files) (void)read_recording(path);
    count = 1;
    return SENSOR_OK;
  }

  static result_code check(std::int32_t index) { return index == 0 ? SENSOR_OK : SENSOR_ENODEV; }

  static std::unique_ptr<replay_sensor> make(std::int32_t /*index*/) {
    return std::make_unique<replay_sensor>(read_settings());
  }
};

}  // namespace
}  // namespace orvessa::sensor::replay

ORVESSA_SENSOR_RUNTIME_EXPORTS(orvessa::sensor::replay::replay_runtime)
