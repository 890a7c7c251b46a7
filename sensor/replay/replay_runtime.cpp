// The replay runtime: one sensor that plays recordings of real people (recording.hpp) on the
// real clock, from the moment tracking is enabled. Its settings, from the environment:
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
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "recording.hpp"
#include "sensor_base.hpp"

namespace orvessa::sensor::replay {
namespace {

constexpr const char* runtime_name = "orvessa replay";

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

// The first recording's frame times, looped or once.
class replay_schedule final : public frame_schedule {
 public:
  replay_schedule(const recording& master, bool loop) : loop_(loop) {
    for (const auto& f : master.frames) times_.push_back(to_ns(f.time_s));
    period_ = std::max<std::int64_t>(to_ns(master.loop_s()), 1);
  }

  std::int64_t due_ns(std::int64_t n) const override {
    const auto m = static_cast<std::int64_t>(times_.size());
    if (!loop_ && n >= m) return never;
    return n / m * period_ + times_[static_cast<std::size_t>(n % m)];
  }

  std::int64_t newest_due(std::int64_t elapsed_ns) const override {
    if (elapsed_ns < 0) return -1;
    const auto m = static_cast<std::int64_t>(times_.size());
    const std::int64_t round = elapsed_ns / period_;
    const std::int64_t within = elapsed_ns % period_;
    const auto k = std::upper_bound(times_.begin(), times_.end(), within) - times_.begin() - 1;
    const std::int64_t n = round * m + k;
    return loop_ ? n : std::min(n, m - 1);
  }

 private:
  static std::int64_t to_ns(double s) { return static_cast<std::int64_t>(s * 1e9); }
  std::vector<std::int64_t> times_;
  std::int64_t period_ = 1;
  bool loop_;
};

std::wstring identifier_of(const std::vector<recording>& recs) {
  std::string id = "orvessa-replay";
  for (const auto& r : recs) id += ":" + r.name;
  return widen_ascii(id);  // any locale must convert it: non-ASCII becomes '_'
}

class replay_sensor final : public sensor_base {
 public:
  explicit replay_sensor(settings s) : settings_(std::move(s)) {
    for (const auto& path : settings_.files) recordings_.push_back(read_recording(path));
    for (const auto& r : recordings_) {
      if (!r.whole_frames.empty() && recordings_.size() > 1) {
        throw config_error(r.name + ": a navo recording holds whole frames and plays alone");
      }
    }
    schedule_ = std::make_unique<replay_schedule>(recordings_.front(), settings_.loop);
    clock_ = std::make_unique<frame_clock>(*schedule_);
    id_ = identifier_of(recordings_);
    for (const auto& r : recordings_) {
      seeds_.push_back(mix(std::hash<std::string>{}(r.name)));
    }
  }

 protected:
  void tracking_enabled() override { clock_->start(); }

  result_code next_frame(std::chrono::milliseconds wait, skeleton_frame& frame) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto n = clock_->next(std::max(left, std::chrono::milliseconds(0)));
      if (!n) return SENSOR_ETIMEDOUT;
      const bool someone = render(*n, frame);
      if (someone || (tracking_flags() & SKELETON_TRACKING_EVERY_FRAME) != 0) return SENSOR_OK;
    }
  }

  const wchar_t* identifier() override { return id_.c_str(); }

 private:
  // Fills the frame the sensor shows as its frame n; returns whether anyone is tracked.
  bool render(std::int64_t n, skeleton_frame& frame) {
    std::memset(&frame, 0, sizeof frame);
    std::memcpy(frame.header, &n, sizeof n);
    const recording& master = recordings_.front();
    const auto m = static_cast<std::int64_t>(master.frames.size());
    const double now = static_cast<double>(n / m) * master.loop_s() +
                       master.frames[static_cast<std::size_t>(n % m)].time_s;
    const auto count = recordings_.size();
    bool someone = false;
    for (std::size_t k = 0; k < count; ++k) {
      const recording& rec = recordings_[k];
      // Where this file is at the master's time, and in which of its own loops.
      const auto round = settings_.loop ? static_cast<std::int64_t>(now / rec.loop_s()) : 0;
      const double local = now - static_cast<double>(round) * rec.loop_s();
      const auto it = std::upper_bound(
          rec.frames.begin(), rec.frames.end(), local,
          [](double t, const recorded_frame& f) { return t < f.time_s; });
      if (it == rec.frames.begin()) continue;
      const recorded_frame& f = *(it - 1);
      // A file whose last frame is long past (it has ended, or skips here) shows nobody.
      if (local - f.time_s > 3 * rec.step_s + 1e-6) continue;
      if (!rec.whole_frames.empty()) {
        // A recording of our own stream plays alone, its entries exactly as recorded; each
        // loop after the first is a new visit with new ids.
        const auto& whole = rec.whole_frames[static_cast<std::size_t>(it - 1 - rec.frames.begin())];
        for (std::size_t b = 0; b < whole.size(); ++b) {
          if (whole[b].tracking_state != SKELETON_TRACKED) continue;
          frame.entries[b] = whole[b];
          frame.entries[b].tracking_id += static_cast<std::uint32_t>(round) * 65536u;
          someone = true;
        }
        continue;
      }
      skeleton_entry& e = frame.entries[k];
      e.tracking_state = SKELETON_TRACKED;
      e.tracking_id = static_cast<std::uint32_t>(1 + k + count * static_cast<std::size_t>(round));
      const float shift = static_cast<float>(
          (static_cast<double>(k) - static_cast<double>(count - 1) / 2) * settings_.spacing_m);
      for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
        e.joints[j] = f.joints[j];
        e.joints[j].x += shift;
      }
      if (rec.has_levels) {
        e.quality_flags = 0;
        for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
          const std::uint32_t edges = clipped_edges(e.joints[j]);
          e.quality_flags |= edges;
          e.joint_levels[j] = edges != 0 ? JOINT_NOT_TRACKED : f.levels[j];
        }
      } else {
        synthesise_levels(e, seeds_[k], e.tracking_id, now);
      }
      someone = true;
    }
    return someone;
  }

  settings settings_;
  std::vector<recording> recordings_;
  std::vector<std::uint64_t> seeds_;
  std::unique_ptr<replay_schedule> schedule_;
  std::unique_ptr<frame_clock> clock_;
  std::wstring id_;
};

struct runtime_state {
  std::mutex mutex;
  std::unique_ptr<replay_sensor> sensor;
};

// Never destroyed: the sensor it owns must outlive every caller.
runtime_state& state() {
  static runtime_state* s = new runtime_state;
  return *s;
}

}  // namespace
}  // namespace orvessa::sensor::replay

using namespace orvessa::sensor;

extern "C" SENSOR_RUNTIME_EXPORT result_code get_sensor_count(int32_t* count) {
  if (count == nullptr) return SENSOR_EINVAL;
  try {
    const auto s = replay::read_settings();
    for (const auto& path : s.files) (void)replay::read_recording(path);
    *count = 1;
    return SENSOR_OK;
  } catch (const std::exception& e) {
    report_config_error(replay::runtime_name, e);
    return SENSOR_ECONFIG;
  }
}

extern "C" SENSOR_RUNTIME_EXPORT result_code create_sensor_by_index(int32_t index,
                                                                    sensor_interface** sensor) {
  if (sensor == nullptr) return SENSOR_EINVAL;
  if (index != 0) return SENSOR_ENODEV;
  try {
    auto& st = replay::state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.sensor) st.sensor = std::make_unique<replay::replay_sensor>(replay::read_settings());
    *sensor = st.sensor.get();
    return SENSOR_OK;
  } catch (const std::exception& e) {
    report_config_error(replay::runtime_name, e);
    return SENSOR_ECONFIG;
  }
}
