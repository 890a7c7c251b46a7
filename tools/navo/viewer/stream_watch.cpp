#include "viewer/stream_watch.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "format.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/discovery.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "select.hpp"

namespace navo_cli {

struct stream_watch::shared_state {
  std::mutex mutex;
  std::optional<watch_frame> newest;
  std::atomic<bool> frame_signalled{false};
};

namespace {

// Seconds of samples the inlet may hold. The puller drains it continuously, so this only
// matters when the machine stalls; the page wants the present, not a backlog.
constexpr std::int32_t inlet_buffer_seconds = 5;

}  // namespace

watched_stream::watched_stream(std::string uid, std::optional<navo::stream_info> info,
                               watch_callbacks callbacks)
    : uid_(std::move(uid)), info_(std::move(info)), cb_(std::move(callbacks)) {}

void watched_stream::run(const std::function<void()>& body) {
  // Runs however body leaves, an exception included (which background_threads reports).
  struct finished_call {
    const std::function<void()>& call;
    ~finished_call() {
      if (call) call();
    }
  } finished{cb_.on_finished};
  try {
    body();
  } catch (const navo::lost_error& e) {
    // A private stream that never answered did not let this consumer in: say why, as
    // `navo echo` does, rather than that it ended.
    if (info_ && info_->is_private() && !answered_) {
      cb_.on_state("refused", true,
                   lost_before_answer(stream_selector{"uid", uid_, 0.0}, *info_, e));
    } else {
      cb_.on_state("ended", true, "the stream ended");
    }
  }
}

bool watched_stream::find(const std::atomic<bool>& stop) {
  cb_.on_state("connecting", false,
               info_ ? "asking the stream for its description" : "looking for the stream");
  while (!info_) {
    if (stop) return false;
    auto found = navo::find_streams("uid", uid_, 1, 0.5);
    if (!found.empty()) info_ = std::move(found.front());
  }
  return true;
}

std::unique_ptr<navo::stream_inlet> watched_stream::open(const std::atomic<bool>& stop) {
  // Recovery on: when the producer restarts under the same source id, the page goes on.
  auto inlet = std::make_unique<navo::stream_inlet>(*info_, inlet_buffer_seconds, true);
  std::optional<navo::stream_info> full;
  while (!full) {
    if (stop) return nullptr;
    try {
      full = inlet->info(0.5);
    } catch (const navo::timeout_error&) {
    }
  }
  answered_ = true;
  cb_.on_declaration(declaration_json(*full));
  for (bool open = false; !open;) {
    if (stop) return nullptr;
    try {
      inlet->open_stream(0.5);
      open = true;
    } catch (const navo::timeout_error&) {
    }
  }
  cb_.on_state("live", false, "");
  return inlet;
}

namespace {

// How long each blocking call of the puller may take, which bounds how late it sees `stop`.
constexpr double poll_seconds = 0.1;

class puller {
 public:
  puller(std::string uid, std::optional<navo::stream_info> info, watch_callbacks callbacks,
         std::shared_ptr<stream_watch::shared_state> state)
      : stream_(std::move(uid), std::move(info), callbacks),
        cb_(std::move(callbacks)),
        state_(std::move(state)) {}

  void operator()(const std::atomic<bool>& stop) {
    stream_.run([&] { pull(stop); });
  }

 private:
  void pull(const std::atomic<bool>& stop) {
    if (!stream_.find(stop)) return;
    if (stream_.info().channel_format() == navo::channel_format_t::string) {
      cb_.on_state("ended", true, "a text stream has no positions to draw");
      return;
    }
    const auto opened = stream_.open(stop);
    if (!opened) return;
    navo::stream_inlet& inlet = *opened;

    std::vector<float> sample;
    bool ended = false;
    std::uint64_t received = 0;
    // The rate counts arrivals after the first, so whatever waited at the start does not
    // inflate it.
    std::uint64_t window_count = 0;
    std::optional<double> window_start;
    std::optional<double> rate;
    std::optional<double> correction;
    double correction_at = 0.0;
    while (!stop) {
      double timestamp = inlet.pull_sample(sample, poll_seconds);
      if (timestamp != 0.0) {
        std::uint64_t pulled = 1;
        // Take whatever else has arrived: only the newest is shown, but all are counted.
        while (inlet.samples_available() > 0) {
          const double next = inlet.pull_sample(sample, 0.0);
          if (next == 0.0) break;
          timestamp = next;
          ++pulled;
        }
        received += pulled;
        if (window_start) {
          window_count += pulled;
        } else {
          window_start = navo::local_clock();
        }
      }

      const double now = navo::local_clock();
      if (window_start && now - *window_start >= 1.0) {
        rate = static_cast<double>(window_count) / (now - *window_start);
        window_count = 0;
        window_start = now;
      }
      // The first estimate is retried soon; after that the inlet refines it by itself and
      // an occasional read picks up drift.
      if (now - correction_at >= (correction ? 5.0 : 0.5)) {
        correction_at = now;
        try {
          correction = inlet.time_correction(poll_seconds);
        } catch (const navo::timeout_error&) {
        }
      }

      if (timestamp != 0.0) {
        watch_frame frame;
        frame.values = sample;
        frame.timestamp = timestamp;
        if (correction) frame.local_timestamp = timestamp + *correction;
        frame.received = received;
        frame.lost = inlet.lost_samples();
        frame.rate = rate;
        {
          std::lock_guard<std::mutex> lock(state_->mutex);
          state_->newest = std::move(frame);
        }
        if (!state_->frame_signalled.exchange(true)) cb_.on_frame();
      }

      if (inlet.ended() != ended) {
        ended = !ended;
        if (ended) {
          cb_.on_state("ended", false, "the producer is gone; waiting for it to come back");
        } else {
          cb_.on_state("live", false, "");
        }
      }
    }
  }

  watched_stream stream_;
  watch_callbacks cb_;
  std::shared_ptr<stream_watch::shared_state> state_;
};

}  // namespace

stream_watch::stream_watch(background_threads& threads, std::string uid,
                           std::optional<navo::stream_info> info, watch_callbacks callbacks)
    : uid_(std::move(uid)), state_(std::make_shared<shared_state>()) {
  stop_ =
      threads.start("stream " + uid_, puller(uid_, std::move(info), std::move(callbacks), state_));
}

stream_watch::~stream_watch() {
  stop_->store(true);
}

std::optional<watch_frame> stream_watch::take_frame() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::optional<watch_frame> frame;
  frame.swap(state_->newest);
  state_->frame_signalled.store(false);
  return frame;
}

std::string declaration_json(const navo::stream_info& info) {
  nlohmann::ordered_json declaration = {{"kind", "declaration"}};
  declaration.update(declaration_fields(info));
  std::string text = declaration.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The description is written by a walk of its own, as deep as it nests; the fields around it
  // are flat.
  text.pop_back();
  return text + ",\"desc\":" + description_json(info.desc()) + "}";
}

}  // namespace navo_cli
