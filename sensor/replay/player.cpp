#include "player.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace orvessa::sensor::replay {
namespace {

// Whole nanoseconds of a time the readers have bounded; anything else is refused rather than
// converted out of range.
std::int64_t to_ns(double s, const std::string& name) {
  if (!(s >= 0 && s <= max_duration_s + max_frame_time_s)) {
    throw config_error(name + ": a frame time outside what the replay plays");
  }
  return std::llround(s * 1e9);
}

std::vector<recording> checked(std::vector<recording> recs) {
  if (recs.empty()) throw config_error("no recording to play");
  for (const auto& r : recs) {
    if (!r.whole_frames.empty() && recs.size() > 1) {
      throw config_error(r.name + ": a navo recording holds whole frames and plays alone");
    }
  }
  return recs;
}

std::vector<timeline> timelines_of(const std::vector<recording>& recs) {
  std::vector<timeline> out;
  for (const auto& r : recs) out.emplace_back(r);
  return out;
}

// The span of the tracking ids a navo recording holds (1 for none).
std::uint32_t id_span_of(const recording& rec) {
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const auto& whole : rec.whole_frames) {
    for (const auto& e : whole) {
      if (e.tracking_state != SKELETON_TRACKED) continue;
      lo = std::min(lo, e.tracking_id);
      hi = std::max(hi, e.tracking_id);
    }
  }
  return hi < lo ? 1 : static_cast<std::uint32_t>(std::uint64_t{hi} - lo + 1);
}

}  // namespace

timeline::timeline(const recording& rec) {
  if (rec.frames.empty()) throw config_error(rec.name + ": the recording holds no frame");
  for (const auto& f : rec.frames) {
    const std::int64_t t = to_ns(f.time_s, rec.name);
    if (!times_.empty() && t <= times_.back()) {
      throw config_error(rec.name + ": frame times that do not increase");
    }
    times_.push_back(t);
  }
  if (times_.front() != 0) throw config_error(rec.name + ": the first frame is not at time 0");
  step_ = std::max<std::int64_t>(to_ns(rec.step_s, rec.name), 1);
  period_ = times_.back() + step_;
}

std::int64_t timeline::frame_at(std::int64_t t_ns) const {
  return std::upper_bound(times_.begin(), times_.end(), t_ns) - times_.begin() - 1;
}

std::int64_t replay_schedule::due_ns(std::int64_t n) const {
  const std::int64_t m = master_.frame_count();
  if (!loop_ && n >= m) return never;
  const std::int64_t pass = n / m;
  // Beyond what 64 bits of nanoseconds count (centuries of replay) nothing is due.
  if (pass > (never - master_.period_ns()) / master_.period_ns()) return never;
  return pass * master_.period_ns() + master_.time_ns(n % m);
}

std::int64_t replay_schedule::newest_due(std::int64_t elapsed_ns) const {
  if (elapsed_ns < 0) return -1;
  const std::int64_t m = master_.frame_count();
  const std::int64_t pass = elapsed_ns / master_.period_ns();
  const std::int64_t k = master_.frame_at(elapsed_ns % master_.period_ns());
  if (!loop_) return pass > 0 ? m - 1 : k;
  return pass * m + k;
}

player::player(std::vector<recording> recordings, bool loop, double spacing_m)
    : recordings_(checked(std::move(recordings))),
      timelines_(timelines_of(recordings_)),
      id_span_(id_span_of(recordings_.front())),
      loop_(loop),
      spacing_m_(spacing_m),
      schedule_(timelines_.front(), loop) {
  for (const auto& r : recordings_) seeds_.push_back(mix(std::hash<std::string>{}(r.name)));
}

bool player::render(std::int64_t n, skeleton_frame& frame) const {
  std::memset(&frame, 0, sizeof frame);
  std::memcpy(frame.header, &n, sizeof n);
  const timeline& master = timelines_.front();
  const std::int64_t m = master.frame_count();
  // The master's pass and frame come from n itself; its time only places the others.
  const std::int64_t master_pass = n / m;
  const std::int64_t master_frame = n % m;
  const std::int64_t now_ns = master_pass * master.period_ns() + master.time_ns(master_frame);
  const double now_s = static_cast<double>(now_ns) * 1e-9;
  const auto count = recordings_.size();
  bool someone = false;
  for (std::size_t k = 0; k < count; ++k) {
    const recording& rec = recordings_[k];
    const timeline& line = timelines_[k];
    std::int64_t pass = master_pass;
    std::int64_t index = master_frame;
    std::int64_t within = master.time_ns(master_frame);
    if (k > 0) {
      pass = loop_ ? now_ns / line.period_ns() : 0;
      within = now_ns - pass * line.period_ns();
      index = line.frame_at(within);
      // A file whose last frame is long past (it has ended, or skips here) shows nobody.
      if (within - line.time_ns(index) > 3 * line.step_ns()) continue;
    }
    // Unsigned arithmetic: ids wrap after billions of passes, and never overflow.
    const auto visit = static_cast<std::uint64_t>(pass);
    const auto& f = rec.frames[static_cast<std::size_t>(index)];
    if (!rec.whole_frames.empty()) {
      // A recording of our own stream plays alone, its entries exactly as recorded; each
      // pass after the first is a new visit, its ids past every id of the pass before.
      const auto& whole = rec.whole_frames[static_cast<std::size_t>(index)];
      for (std::size_t b = 0; b < whole.size(); ++b) {
        if (whole[b].tracking_state != SKELETON_TRACKED) continue;
        frame.entries[b] = whole[b];
        frame.entries[b].tracking_id =
            static_cast<std::uint32_t>(whole[b].tracking_id + visit * id_span_);
        someone = true;
      }
      continue;
    }
    skeleton_entry& e = frame.entries[k];
    e.tracking_state = SKELETON_TRACKED;
    e.tracking_id = static_cast<std::uint32_t>(1 + k + count * visit);
    const float shift = static_cast<float>(
        (static_cast<double>(k) - static_cast<double>(count - 1) / 2) * spacing_m_);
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
      synthesise_levels(e, seeds_[k], e.tracking_id, now_s);
    }
    someone = true;
  }
  return someone;
}

}  // namespace orvessa::sensor::replay
