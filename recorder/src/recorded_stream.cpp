#include "recorded_stream.hpp"

#include <vector>

#include "navo/clock.hpp"
#include "navo/error.hpp"
#include "recording/values.hpp"

namespace recorder::detail {

namespace {

// How often a stream's state (ended, recovered) is looked at.
constexpr double state_check_seconds = 0.1;
// How often the newest clock offset is asked for; the inlet measures one about every 5 s,
// and each new one goes into the recording.
constexpr double offset_poll_seconds = 1.0;

// The detail of the event for samples a stream sent before its first one recorded, which its
// outlet no longer kept when the recorder asked for its history.
constexpr const char* missed_before_first_detail = "missed before the first sample";

// Copies a pulled sample into the blob the recording keeps.
template <class T>
void to_blob(const std::vector<T>& sample, std::string& blob) {
  blob.assign(reinterpret_cast<const char*>(sample.data()), sample.size() * sizeof(T));
}
void to_blob(const std::vector<std::string>& sample, std::string& blob) {
  blob = recording::pack_text(sample);
}

template <class T>
struct typed_stream final : recorded_stream {
  std::vector<T> sample;
  std::string blob;

  std::size_t pull_some(recording::writer& out, std::size_t max, const message_fn& say) override {
    std::size_t got = 0;
    while (got < max) {
      double stamp = 0.0;
      try {
        stamp = inlet->pull_sample(sample, 0.0);
      } catch (const navo::lost_error& e) {
        end(out, e.what(), say);
        return got;
      }
      if (stamp == 0.0) break;
      if (const auto l = inlet->lost_samples(); l > lost_seen) {
        const auto n = static_cast<std::int64_t>(l - lost_seen);
        // The event stands before the next sample recorded: the lost are the n positions
        // just before it.
        position += n;
        // Before the first sample: pushed before the outlet's history bound reached back.
        const bool before_first = samples.load(std::memory_order_relaxed) == 0 && position == n;
        out.add_event(id, navo::local_clock(), recording::event_kind::samples_lost, position, n,
                      before_first ? missed_before_first_detail : "");
        lost_seen = l;
        lost.store(l);
      }
      to_blob(sample, blob);
      out.add_sample(id, position++, stamp, blob.data(), blob.size());
      if (samples.load(std::memory_order_relaxed) == 0) first_stamp.store(stamp);
      last_stamp.store(stamp, std::memory_order_relaxed);
      samples.fetch_add(1, std::memory_order_relaxed);
      ++got;
    }
    return got;
  }
};

}  // namespace

void recorded_stream::end(recording::writer& out, const std::string& why, const message_fn& say) {
  out.add_event(id, navo::local_clock(), recording::event_kind::ended, position, 0, why);
  connected.store(false);
  finished.store(true);
  say("'" + name + "' ended for good: " + why);
}

void recorded_stream::check_state(recording::writer& out, double now, const message_fn& say,
                                  bool now_or_never) {
  if ((now < next_check && !now_or_never) || finished.load()) return;
  next_check = now + state_check_seconds;
  const auto note_gone = [&] {
    if (gone_noted) return;
    out.add_event(id, now, recording::event_kind::lost, position, 0, "the producer went away");
    connected.store(false);
    gone_noted = true;
    say("lost '" + name + "' (" + host + ", " + current_uid() + "): the producer went away" +
        (recovers ? "; waiting for it to come back" : ""));
  };
  if (inlet->ended()) note_gone();
  if (const auto r = inlet->recoveries(); r > recoveries.load()) {
    // A producer back before we looked was gone all the same.
    note_gone();
    gone_noted = false;
    recoveries.store(r);
    const std::string now_uid = inlet->outlet_uid();
    {
      std::lock_guard<std::mutex> lock(uid_mutex);
      uid = now_uid;
    }
    out.add_event(id, now, recording::event_kind::recovered, position, 0, now_uid);
    connected.store(true);
    say("recovered '" + name + "': recording on from " + now_uid);
  }
  if (now >= next_offset_poll) {
    next_offset_poll = now + offset_poll_seconds;
    try {
      const auto e = inlet->time_correction_estimate(0.0);
      if (e.measured_at != last_offset_at) {
        out.add_clock_offset(id, e.measured_at, e.correction, e.round_trip);
        last_offset_at = e.measured_at;
      }
    } catch (const navo::timeout_error&) {
      // No estimate yet; the inlet is measuring one.
    } catch (const navo::lost_error&) {
      // Seen by the next pull.
    }
  }
}

std::shared_ptr<recorded_stream> make_stream(navo::channel_format_t format) {
  std::shared_ptr<recorded_stream> s;
  navo::with_channel_type(format,
                          [&](auto zero) { s = std::make_shared<typed_stream<decltype(zero)>>(); });
  return s;
}

}  // namespace recorder::detail
