#include "sample_history.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "discovery/settings.hpp"

namespace navo::detail {

history_bounds history_bounds::of(const history_limit& keep) {
  if (keep.seconds && !(std::isfinite(*keep.seconds) && *keep.seconds >= 0.0)) {
    throw std::invalid_argument(
        "navo: stream_outlet: the history's seconds must be finite and "
        "not negative, got " +
        std::to_string(*keep.seconds));
  }
  if (keep.bytes && *keep.bytes < 0) {
    throw std::invalid_argument(
        "navo: stream_outlet: the history's bytes must not be "
        "negative, got " +
        std::to_string(*keep.bytes));
  }
  history_bounds b;
  if (!keep.seconds || !keep.bytes) {
    const settings& config = settings::current();
    b.seconds = config.history_seconds;
    b.bytes = config.history_bytes;
  }
  if (keep.seconds) b.seconds = *keep.seconds;
  if (keep.bytes) b.bytes = static_cast<std::uint64_t>(*keep.bytes);
  return b;
}

namespace {

answer_limits limits_for(const history_bounds& bounds) {
  // Bounds below a megabyte still leave room for answers of any kept history.
  const double whole = std::max(static_cast<double>(bounds.bytes), 1024.0 * 1024.0);
  answer_limits limits;
  limits.bytes_per_second = whole;
  limits.burst_bytes = 8 * whole;
  limits.per_asker_bytes_per_second = whole / 4;
  limits.per_asker_burst_bytes = 2 * whole;
  return limits;
}

// Returns the seconds a history keeps its messages as the clock's duration; a bound beyond
// the clock's range keeps them for ever.
steady_clock::duration kept_for(double seconds) {
  if (seconds >= in_seconds(steady_clock::duration::max())) return steady_clock::duration::max();
  return steady_duration(seconds);
}

}  // namespace

sample_history::sample_history(const history_bounds& bounds)
    : bounds_(bounds), keep_for_(kept_for(bounds.seconds)), budget_(limits_for(bounds)) {}

void sample_history::keep(std::string message, std::uint64_t first_seq, std::size_t count,
                          double newest_stamp, steady_time now) {
  if (!enabled() || count == 0) return;
  bytes_ += message.size();
  kept_.push_back({std::move(message), first_seq, count, newest_stamp, now});
  trim(now);
}

void sample_history::trim(steady_time now) {
  while (!kept_.empty() && (bytes_ > bounds_.bytes || now - kept_.front().sent_at > keep_for_)) {
    drop_oldest();
  }
}

std::string sample_history::take_spare() noexcept {
  std::string spare;
  spare.swap(spare_);
  spare.clear();
  return spare;
}

void sample_history::drop_oldest() {
  entry& e = kept_.front();
  bytes_ -= e.message.size();
  spare_.swap(e.message);
  if (dropped_.size() >= max_dropped) dropped_.pop_front();
  dropped_.push_back({e.first_seq, e.newest_stamp});
  kept_.pop_front();
}

std::vector<std::string> sample_history::answer(const history_request& request,
                                                std::uint64_t next_seq, steady_time now,
                                                std::uint32_t asker,
                                                answer_budget::clock::time_point clock_now) {
  trim(now);
  // Charged for all that is kept, before anything is copied: a refused request costs nothing.
  if (!budget_.take(asker, bytes_ + history_reply_header_bytes, clock_now)) return {};
  history_state state;
  state.oldest_kept = kept_.empty() ? next_seq : kept_.front().first_seq;
  state.asked_from = request.from_seq;
  if (request.mode == history_mode::since) {
    // Stamps grow as samples are pushed, so what was asked for starts at the oldest of the
    // newest messages that hold a stamp at or after `since`: found from the newest back.
    std::uint64_t first = next_seq;
    bool reached = false;  // a message stamped before `since` was met
    for (std::size_t i = kept_.size(); i-- > 0 && !reached;) {
      const entry& e = kept_[i];
      if (e.newest_stamp < request.since)
        reached = true;
      else
        first = e.first_seq;
    }
    for (std::size_t i = dropped_.size(); i-- > 0 && !reached;) {
      const dropped& d = dropped_[i];
      if (d.newest_stamp < request.since)
        reached = true;
      else
        first = d.first_seq;
    }
    // Everything remembered is that recent, and older messages were forgotten: count from
    // the outlet's first sample.
    if (!reached && dropped_.size() >= max_dropped) first = 0;
    state.asked_from = std::max(request.from_seq, first);
  }
  std::vector<const std::string*> chosen;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const entry& e = kept_[i];
    if (e.first_seq + e.count <= request.from_seq) continue;
    if (e.first_seq >= request.until_seq) break;
    if (request.mode == history_mode::since && e.newest_stamp < request.since) continue;
    chosen.push_back(&e.message);
  }
  return encode_history_answer(request.id, state, chosen);
}

}  // namespace navo::detail
