#include "viewer/series_watch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "navo/clock.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"

namespace navo_cli::viewer {

namespace {

// How long each blocking call of the puller may take, which bounds how late it sees `stop`.
constexpr double poll_seconds = 0.05;
// The page hears from a plotted stream at most this often: about the screen's rate.
constexpr double publish_every_seconds = 1.0 / 60.0;
// Columns and events kept for a page that does not take them (a stalled socket); beyond
// these the oldest go, counted as dropped. A plot is never wider than this.
constexpr std::size_t max_pending_columns = 8192;
constexpr std::size_t max_pending_events = 4096;
// A text sample's channels, joined, are cut to this many bytes for the marker.
constexpr std::size_t max_event_text = 256;
// Samples taken in one pass before the puller publishes, so a flood cannot starve the page.
constexpr int max_drain = 20000;
// The clock offset is read again this often; the inlet refines it in the background.
constexpr double correction_refresh_seconds = 5.0;

constexpr double min_bucket = 1e-4;
constexpr double max_bucket = 60.0;

}  // namespace

double clamp_bucket(double bucket_seconds) {
  if (!std::isfinite(bucket_seconds)) return max_bucket;
  return std::clamp(bucket_seconds, min_bucket, max_bucket);
}

column_decimator::column_decimator(std::size_t channels, double bucket_seconds)
    : channels_(channels), bucket_(clamp_bucket(bucket_seconds)) {}

void column_decimator::close_open() {
  if (open_) closed_.push_back(std::move(*open_));
  open_.reset();
}

void column_decimator::add(double t, const double* values) {
  const double start = std::floor(t / bucket_) * bucket_;
  if (open_ && start > open_->start) close_open();
  if (!open_) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    open_ = series_column{start, 0, std::vector<double>(channels_, nan),
                          std::vector<double>(channels_, nan)};
  }
  series_column& c = *open_;
  ++c.count;
  for (std::size_t i = 0; i < channels_; ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) continue;
    // NaN compares false, so the first number replaces it.
    if (!(v >= c.min[i])) c.min[i] = v;
    if (!(v <= c.max[i])) c.max[i] = v;
  }
}

void column_decimator::set_bucket(double bucket_seconds) {
  const double bucket = clamp_bucket(bucket_seconds);
  if (bucket == bucket_) return;
  close_open();
  bucket_ = bucket;
}

std::vector<series_column> column_decimator::take() {
  std::vector<series_column> out;
  out.swap(closed_);
  return out;
}

struct series_watch::shared_state {
  explicit shared_state(double bucket_seconds) : bucket(clamp_bucket(bucket_seconds)) {}
  std::mutex mutex;
  std::deque<series_column> columns;  // closed and not yet taken
  std::optional<series_column> open;  // the column being filled, as of the last publish
  std::deque<series_event> events;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t dropped = 0;
  double published_bucket = 0.0;
  bool news = false;
  std::atomic<bool> signalled{false};
  std::atomic<double> bucket;
};

namespace {

class series_puller {
 public:
  series_puller(std::string uid, std::optional<navo::stream_info> info, watch_callbacks callbacks,
                std::shared_ptr<series_watch::shared_state> state)
      : stream_(std::move(uid), std::move(info), callbacks),
        cb_(std::move(callbacks)),
        state_(std::move(state)) {}

  void operator()(const std::atomic<bool>& stop) {
    stream_.run([&] { pull(stop); });
  }

 private:
  void pull(const std::atomic<bool>& stop) {
    if (!stream_.find(stop)) return;
    const auto opened = stream_.open(stop);
    if (!opened) return;
    navo::stream_inlet& inlet = *opened;
    // Columns are on the viewer's clock: without the stream's offset there is nowhere to put
    // a sample yet, and the inlet keeps what arrives meanwhile.
    std::optional<double> correction;
    while (!correction) {
      if (stop) return;
      try {
        correction = inlet.time_correction(0.5);
      } catch (const navo::timeout_error&) {
      }
    }
    double correction_at = navo::local_clock();

    const bool text = stream_.info().channel_format() == navo::channel_format_t::string;
    const auto channels = static_cast<std::size_t>(inlet.channel_count());
    column_decimator columns(channels, state_->bucket.load());
    std::vector<double> values;
    std::vector<std::string> texts;
    std::vector<series_event> events;
    std::uint64_t received = 0;
    bool ended = false;
    double published_at = 0.0;
    while (!stop) {
      double stamp =
          text ? inlet.pull_sample(texts, poll_seconds) : inlet.pull_sample(values, poll_seconds);
      columns.set_bucket(state_->bucket.load());
      for (int n = 0; stamp != 0.0 && n < max_drain; ++n) {
        ++received;
        const double t = stamp + *correction;
        if (text) {
          series_event e{t, {}};
          for (std::size_t i = 0; i < texts.size(); ++i) e.text += (i ? " | " : "") + texts[i];
          if (e.text.size() > max_event_text) e.text.resize(max_event_text);
          events.push_back(std::move(e));
        } else {
          columns.add(t, values.data());
        }
        if (inlet.samples_available() == 0) break;
        stamp = text ? inlet.pull_sample(texts, 0.0) : inlet.pull_sample(values, 0.0);
      }

      const double now = navo::local_clock();
      if (now - correction_at >= correction_refresh_seconds) {
        correction_at = now;
        try {
          correction = inlet.time_correction(poll_seconds);
        } catch (const navo::timeout_error&) {
        }
      }
      if (now - published_at >= publish_every_seconds) {
        published_at = now;
        publish(columns, events, received, inlet.lost_samples());
      }
      if (inlet.ended() != ended) {
        ended = !ended;
        cb_.on_state(ended ? "ended" : "live", false,
                     ended ? "the producer is gone; waiting for it to come back" : "");
      }
    }
  }

  void publish(column_decimator& columns, std::vector<series_event>& events, std::uint64_t received,
               std::uint64_t lost) {
    auto closed = columns.take();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (closed.empty() && events.empty() && received == state_->received && lost == state_->lost)
        return;
      for (auto& c : closed) state_->columns.push_back(std::move(c));
      // The column being filled goes to the page with what it gathered so far, again with
      // each publish until it closes, so the newest sample is drawn without waiting for it.
      if (const series_column* open = columns.open()) {
        state_->open = *open;
      } else {
        state_->open.reset();
      }
      for (auto& e : events) state_->events.push_back(std::move(e));
      while (state_->columns.size() > max_pending_columns) {
        state_->columns.pop_front();
        ++state_->dropped;
      }
      while (state_->events.size() > max_pending_events) {
        state_->events.pop_front();
        ++state_->dropped;
      }
      state_->received = received;
      state_->lost = lost;
      state_->published_bucket = columns.bucket();
      state_->news = true;
    }
    events.clear();
    if (!state_->signalled.exchange(true)) cb_.on_frame();
  }

  watched_stream stream_;
  watch_callbacks cb_;
  std::shared_ptr<series_watch::shared_state> state_;
};

}  // namespace

series_watch::series_watch(background_threads& threads, std::string uid,
                           std::optional<navo::stream_info> info, double bucket_seconds,
                           watch_callbacks callbacks)
    : uid_(std::move(uid)), state_(std::make_shared<shared_state>(bucket_seconds)) {
  stop_ = threads.start("plot " + uid_,
                        series_puller(uid_, std::move(info), std::move(callbacks), state_));
}

series_watch::~series_watch() {
  stop_->store(true);
}

void series_watch::set_bucket(double bucket_seconds) {
  state_->bucket.store(clamp_bucket(bucket_seconds));
}

std::optional<series_batch> series_watch::take() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signalled.store(false);
  if (!state_->news) return std::nullopt;
  series_batch batch;
  batch.bucket = state_->published_bucket;
  batch.columns.assign(std::make_move_iterator(state_->columns.begin()),
                       std::make_move_iterator(state_->columns.end()));
  state_->columns.clear();
  if (state_->open) batch.columns.push_back(*state_->open);
  batch.events.assign(std::make_move_iterator(state_->events.begin()),
                      std::make_move_iterator(state_->events.end()));
  state_->events.clear();
  batch.received = state_->received;
  batch.lost = state_->lost;
  batch.dropped = state_->dropped;
  state_->news = false;
  return batch;
}

}  // namespace navo_cli::viewer
