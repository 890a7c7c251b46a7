#include "navo/inlet.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "context.hpp"
#include "inlet/caller_read.hpp"
#include "inlet/connection.hpp"
#include "inlet/data_link.hpp"
#include "inlet/inlet_clock.hpp"
#include "inlet/reclaim_watch.hpp"
#include "inlet/stream_state.hpp"
#include "navo/error.hpp"
#include "transport.hpp"

namespace navo {

namespace detail {

namespace {

// While callers pull, the background thread leaves the data socket to them, and drains it
// into the queue again once no caller has read it for this long: before ZeroMQ's queue (as
// long as the inlet's) can be half full at the nominal rate, and at most a heartbeat, which
// is what an irregular stream, without a rate, waits.
steady_clock::duration reclaim_after(std::size_t capacity, double nominal_srate) {
  double seconds = heartbeat_interval;
  if (nominal_srate > 0.0) {
    seconds = std::min(seconds, static_cast<double>(capacity) / (2.0 * nominal_srate));
  }
  return steady_duration(seconds);
}

}  // namespace

// The three owners of an inlet, made in this order: the state its threads share, the data
// socket (whoever has the turn), the background thread; callers read through caller_read.
class inlet_impl {
 public:
  inlet_impl(const stream_info& info, const security& how, std::int32_t max_buffered, bool recover,
             history ask)
      : waker_(context_),
        reader_wake_(context_),
        state_(buffered_samples(max_buffered, info.nominal_srate()), reader_wake_,
               reclaim_after(buffered_samples(max_buffered, info.nominal_srate()),
                             info.nominal_srate())),
        link_(info.channel_format(), info.channel_count()),
        reader_(state_, link_, waker_) {
    state_.followed_uid = info.uid();
    const auto give_up_after =
        steady_duration(std::max(silence_limit, static_cast<double>(max_buffered)));
    connection_.emplace(info, how, ask, recover, give_up_after, context_, waker_, reader_wake_,
                        state_, link_);
  }

  stream_info info(const deadline& until) {
    std::unique_lock<std::mutex> lock(state_.mutex);
    if (!state_.full_info) {
      state_.asks.info = true;
      waker_.wake();
      state_.await_locked(
          lock, until, [this] { return state_.full_info.has_value(); }, "stream_inlet::info",
          "no answer");
    }
    return *state_.full_info;
  }

  void open_stream(const deadline& until) {
    std::unique_lock<std::mutex> lock(state_.mutex);
    ask_open_locked();
    // With history asked, open once it came too (or the outlet could not give it).
    state_.await_locked(
        lock, until, [this] { return state_.synced_locked() && !state_.queue.holding(); },
        "stream_inlet::open_stream", "not connected");
  }

  void close_stream() {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.asks.open = false;
    if (state_.phase == stream_phase::syncing || state_.phase == stream_phase::open) {
      state_.phase = stream_phase::closed;
    }
    state_.queue.clear();
    state_.turns.unpark_locked();
    waker_.wake();
  }

  time_estimate estimate(const deadline& until) {
    std::unique_lock<std::mutex> lock(state_.mutex);
    if (!state_.asks.time) {
      state_.asks.time = true;
      waker_.wake();
    }
    state_.await_locked(
        lock, until, [this] { return state_.correction.has_value(); },
        "stream_inlet::time_correction", "no estimate");
    return *state_.correction;
  }

  double pull(value_kind kind, void* out, std::size_t capacity, const deadline& until) {
    const channel_format_t format = link_.format();
    if (!compatible(kind, format)) {
      throw std::invalid_argument(std::string("navo: pull_sample: text and numbers do not mix; "
                                              "the stream's format is ") +
                                  format_name(format));
    }
    if (capacity < static_cast<std::size_t>(link_.channels())) {
      throw std::invalid_argument("navo: pull_sample: the buffer holds " +
                                  std::to_string(capacity) + " values, the stream has " +
                                  std::to_string(link_.channels()));
    }
    return reader_.pull(kind, out, until).value_or(0.0);
  }

  const context_use& context() const noexcept { return context_; }

  std::size_t samples_available() { return reader_.samples_available(); }
  std::uint64_t lost_samples() const {
    std::lock_guard<std::mutex> lock(state_.mutex);
    return state_.queue.lost();
  }
  std::uint64_t missed_before_first() const {
    std::lock_guard<std::mutex> lock(state_.mutex);
    return state_.missed_before_first;
  }
  bool ended() const {
    std::lock_guard<std::mutex> lock(state_.mutex);
    return link_.silent || state_.phase == stream_phase::gone || state_.phase == stream_phase::lost;
  }
  std::uint64_t recoveries() const {
    std::lock_guard<std::mutex> lock(state_.mutex);
    return state_.recoveries;
  }
  std::string outlet_uid() const {
    std::lock_guard<std::mutex> lock(state_.mutex);
    return state_.followed_uid;
  }

 private:
  void ask_open_locked() {
    if (!state_.asks.open) {
      state_.asks.open = true;
      waker_.wake();
    }
  }

  context_use context_;
  waker waker_;
  reader_waker reader_wake_;  // asks a caller reading the data socket to let go
  stream_state state_;
  data_link link_;
  caller_read reader_;
  reclaim_watch reclaim_{state_.turns, waker_};  // wakes the thread below when callers stopped
  std::optional<inlet_connection> connection_;   // last: its thread uses all of the above
};

}  // namespace detail

namespace {

// Returns the inlet's implementation; throws navo::error for an inlet moved from.
template <class Impl>
Impl& live(const std::unique_ptr<Impl>& impl, const char* operation) {
  if (!impl) {
    throw error(std::string("navo: stream_inlet::") + operation +
                ": this inlet was moved from and holds no stream");
  }
  return *impl;
}

}  // namespace

stream_inlet::stream_inlet(const stream_info& info, std::int32_t max_buffered, bool recover,
                           history ask)
    : stream_inlet(info, security::from_settings(), max_buffered, recover, ask) {}

stream_inlet::stream_inlet(const stream_info& info, const security& how, std::int32_t max_buffered,
                           bool recover, history ask) {
  if (max_buffered < 1) {
    throw std::invalid_argument("navo: stream_inlet: max_buffered must be at least 1, got " +
                                std::to_string(max_buffered));
  }
  channel_count_ = info.channel_count();
  if (ask.what() == history::mode::since && !std::isfinite(ask.from())) {
    throw std::invalid_argument("navo: stream_inlet: the history's start must be finite");
  }
  impl_ = std::make_unique<detail::inlet_impl>(info, how, max_buffered, recover, ask);
}

stream_inlet::stream_inlet(stream_inlet&& other) noexcept
    : channel_count_(other.channel_count_), impl_(std::move(other.impl_)) {
  other.channel_count_ = 0;
}

stream_inlet& stream_inlet::operator=(stream_inlet&& other) noexcept {
  if (this != &other) {
    stream_inlet gone(std::move(*this));  // this inlet's own stream ends here
    channel_count_ = other.channel_count_;
    impl_ = std::move(other.impl_);
    other.channel_count_ = 0;
  }
  return *this;
}

stream_inlet::~stream_inlet() {
  // In a child forked after the inlet was made, its threads and sockets are the parent's:
  // they are left alone, never joined or closed from here.
  if (impl_ && impl_->context().inherited()) (void)impl_.release();
}

stream_info stream_inlet::info(double timeout) {
  detail::inlet_impl& impl = live(impl_, "info");
  impl.context().check_not_inherited("this inlet");
  return impl.info(detail::deadline_after(timeout));
}
void stream_inlet::open_stream(double timeout) {
  detail::inlet_impl& impl = live(impl_, "open_stream");
  impl.context().check_not_inherited("this inlet");
  impl.open_stream(detail::deadline_after(timeout));
}
void stream_inlet::close_stream() {
  live(impl_, "close_stream").close_stream();
}
double stream_inlet::time_correction(double timeout) {
  return time_correction_estimate(timeout).correction;
}
time_estimate stream_inlet::time_correction_estimate(double timeout) {
  detail::inlet_impl& impl = live(impl_, "time_correction");
  impl.context().check_not_inherited("this inlet");
  return impl.estimate(detail::deadline_after(timeout));
}
double stream_inlet::pull(detail::value_kind kind, void* out, std::size_t capacity,
                          double timeout) {
  detail::inlet_impl& impl = live(impl_, "pull_sample");
  impl.context().check_not_inherited("this inlet");
  return impl.pull(kind, out, capacity, detail::deadline_after(timeout));
}
std::size_t stream_inlet::samples_available() const {
  return live(impl_, "samples_available").samples_available();
}
std::uint64_t stream_inlet::lost_samples() const {
  return live(impl_, "lost_samples").lost_samples();
}
std::uint64_t stream_inlet::missed_before_first() const {
  return live(impl_, "missed_before_first").missed_before_first();
}
bool stream_inlet::ended() const {
  return live(impl_, "ended").ended();
}
std::uint64_t stream_inlet::recoveries() const {
  return live(impl_, "recoveries").recoveries();
}
std::string stream_inlet::outlet_uid() const {
  return live(impl_, "outlet_uid").outlet_uid();
}
std::int32_t stream_inlet::channel_count() const {
  (void)live(impl_, "channel_count");
  return channel_count_;
}

}  // namespace navo
