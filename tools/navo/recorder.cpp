#include "recorder.hpp"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <set>
#include <thread>

#include "navo/clock.hpp"
#include "navo/discovery.hpp"
#include "navo/error.hpp"
#include "recording/values.hpp"

namespace navo_cli {

namespace {

// How long one discovery round asks, and how long the search rests between rounds.
constexpr double search_wait_seconds = 0.5;
constexpr auto search_rest = std::chrono::milliseconds(1000);
// A puller takes what its inlet holds, then rests this long: waking once per batch rather
// than once per sample is most of what keeps a 1 kHz stream cheap to record. The inlet
// buffers far more than this meanwhile.
constexpr auto pull_rest = std::chrono::milliseconds(20);
// How often a puller looks at its stream's state (ended, recovered).
constexpr double state_check_seconds = 0.1;
// How often a puller asks its inlet for the newest clock offset; the inlet measures one
// about every 5 s, and each new one goes into the recording.
constexpr double offset_poll_seconds = 1.0;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The identity by which a restarted producer is recognised, as the inlet recovers it.
std::string identity(const navo::stream_info& s) {
  return s.source_id() + '\x1f' + s.name() + '\x1f' + s.type();
}

recording::stream_fields fields_of(const navo::stream_info& info) {
  recording::stream_fields f;
  f.name = info.name();
  f.type = info.type();
  f.channel_count = info.channel_count();
  f.nominal_srate = info.nominal_srate();
  f.channel_format = navo::format_name(info.channel_format());
  f.source_id = info.source_id();
  f.uid = info.uid();
  f.hostname = info.hostname();
  f.declaration_xml = info.as_xml();
  return f;
}

}  // namespace

bool stream_filter::matches(const navo::stream_info& info) const {
  return all || contains(names, info.name()) || contains(types, info.type()) ||
         contains(source_ids, info.source_id());
}

struct recorder::stream_state {
  std::int64_t id = 0;
  std::string name;
  std::string identity;
  bool recovers = false;  // with a source id the inlet reconnects to a restarted producer
  std::unique_ptr<navo::stream_inlet> inlet;
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<bool> connected{true};
  std::atomic<bool> finished{false};  // ended for good
};

recorder::recorder(recording::writer& out, stream_filter filter)
    : out_(out), filter_(std::move(filter)), threads_([this](const std::string& what) { fail(what); }) {
  threads_.start("search", [this](const std::atomic<bool>& stop) { search(stop); });
}

recorder::~recorder() { stop(); }

void recorder::stop() {
  draining_.store(true);
  threads_.stop_all();
  // The search may have started a puller while the first round was joining it.
  threads_.stop_all();
}

std::vector<stream_progress> recorder::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<stream_progress> out;
  for (const auto& s : streams_) {
    out.push_back({s->name, s->samples.load(), s->lost.load(), s->connected.load()});
  }
  return out;
}

std::optional<std::string> recorder::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void recorder::fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_) failure_ = what;
}

void recorder::search(const std::atomic<bool>& stop) {
  std::set<std::string> seen_uids;
  while (!stop.load()) {
    for (const auto& found : navo::find_streams(search_wait_seconds)) {
      if (stop.load()) return;
      if (!filter_.matches(found) || seen_uids.count(found.uid()) != 0) continue;
      seen_uids.insert(found.uid());
      bool recovered_by_inlet = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : streams_) {
          if (s->recovers && !s->finished.load() && s->identity == identity(found)) {
            recovered_by_inlet = true;
          }
        }
      }
      if (!recovered_by_inlet) add_stream(found);
    }
    for (auto rested = std::chrono::milliseconds(0); rested < search_rest && !stop.load();
         rested += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

namespace {

// Copies a pulled sample into the blob the recording keeps.
template <class T>
void to_blob(const std::vector<T>& sample, std::string& blob) {
  blob.assign(reinterpret_cast<const char*>(sample.data()), sample.size() * sizeof(T));
}
void to_blob(const std::vector<std::string>& sample, std::string& blob) {
  blob = recording::pack_text(sample);
}

// Pulls every sample of one stream into the recording until asked to stop (then drains
// what the inlet holds) or the stream ends for good.
template <class T>
void record_stream(recording::writer& out, navo::stream_inlet& inlet, std::int64_t id,
                   std::atomic<std::uint64_t>& samples, std::atomic<std::uint64_t>& lost,
                   std::atomic<bool>& connected, std::atomic<bool>& finished,
                   const std::atomic<bool>& stop, const std::atomic<bool>& draining) {
  std::vector<T> sample;
  std::string blob;
  std::int64_t position = 0;
  std::uint64_t lost_seen = 0;
  std::uint64_t recoveries_seen = 0;
  bool gone_noted = false;  // a lost event stands for the current absence
  double last_offset_at = -1.0;
  double next_offset_poll = 0.0;
  double next_check = 0.0;  // the stream's state is looked at this often, samples or not
  while (true) {
    const bool stopping = stop.load() || draining.load();
    double stamp = 0.0;
    try {
      stamp = inlet.pull_sample(sample, 0.0);
    } catch (const navo::lost_error& e) {
      out.add_event(id, navo::local_clock(), recording::event_kind::ended, position, 0, e.what());
      connected.store(false);
      finished.store(true);
      return;
    }
    if (stamp != 0.0) {
      if (const auto l = inlet.lost_samples(); l > lost_seen) {
        const auto n = static_cast<std::int64_t>(l - lost_seen);
        out.add_event(id, navo::local_clock(), recording::event_kind::samples_lost, position, n, "");
        position += n;
        lost_seen = l;
        lost.store(l);
      }
      to_blob(sample, blob);
      out.add_sample(id, position++, stamp, blob.data(), blob.size());
      samples.fetch_add(1);
    } else if (stopping) {
      return;  // drained
    } else {
      std::this_thread::sleep_for(pull_rest);
    }
    if (navo::local_clock() < next_check) continue;
    next_check = navo::local_clock() + state_check_seconds;

    const double now = navo::local_clock();
    const auto note_gone = [&] {
      if (gone_noted) return;
      out.add_event(id, now, recording::event_kind::lost, position, 0, "the producer went away");
      connected.store(false);
      gone_noted = true;
    };
    if (inlet.ended()) note_gone();
    if (const auto r = inlet.recoveries(); r > recoveries_seen) {
      // A producer back before we looked was gone all the same.
      note_gone();
      gone_noted = false;
      recoveries_seen = r;
      std::string uid;
      try {
        uid = inlet.info(1.0).uid();
      } catch (const navo::error&) {
        // The uid is a detail; the event stands without it.
      }
      out.add_event(id, now, recording::event_kind::recovered, position, 0, uid);
      connected.store(true);
    }
    if (now >= next_offset_poll) {
      next_offset_poll = now + offset_poll_seconds;
      try {
        const auto e = inlet.time_correction_estimate(0.0);
        if (e.measured_at != last_offset_at) {
          out.add_clock_offset(id, e.measured_at, e.correction, e.round_trip);
          last_offset_at = e.measured_at;
        }
      } catch (const navo::timeout_error&) {
        // No estimate yet; the inlet is measuring one.
      }
    }
  }
}

}  // namespace

void recorder::add_stream(const navo::stream_info& found) {
  auto state = std::make_shared<stream_state>();
  state->name = found.name();
  state->identity = identity(found);
  state->recovers = !found.source_id().empty();
  state->inlet = std::make_unique<navo::stream_inlet>(found, 360, true, navo::history::all());
  navo::stream_info full = found;
  try {
    full = state->inlet->info(5.0);
  } catch (const navo::error&) {
    return;  // gone before it answered; a later search finds it if it comes back
  }
  // The clock offsets start being measured now, not at the first poll.
  try {
    (void)state->inlet->time_correction_estimate(0.0);
  } catch (const navo::timeout_error&) {
  }
  state->id = out_.add_stream(fields_of(full));
  out_.add_event(state->id, navo::local_clock(), recording::event_kind::found, 0, 0, full.uid());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(state);
  }
  threads_.start("recording " + full.name(), [this, state, format = full.channel_format()](
                                                   const std::atomic<bool>& stop) {
    auto& s = *state;
    navo::with_channel_type(format, [&](auto zero) {
      record_stream<decltype(zero)>(out_, *s.inlet, s.id, s.samples, s.lost, s.connected,
                                    s.finished, stop, draining_);
    });
  });
}

}  // namespace navo_cli
