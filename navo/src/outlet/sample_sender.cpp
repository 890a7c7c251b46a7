/*
 * Turns pushed samples into numbered messages and sends them on the data socket. Samples gather in
 * one pending message, which goes out when it is full, when a push asks for it, or when the locked
 * interface flushes it. Sent messages pass to the history if it is enabled, and their memory is
 * reused for later ones. Pushes, history answers and the *_locked helpers share the pending
 * message, the sequence counter and the last send time, all under one mutex.
 */
#include "outlet/sample_sender.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "steady_time.hpp"

namespace navo::detail {

namespace {

// Size of one value in the caller's array, not on the wire: for text it is the std::string object,
// whatever its length.
std::size_t kind_size(value_kind kind) {
  switch (kind) {
    case value_kind::float32:
      return sizeof(float);
    case value_kind::double64:
      return sizeof(double);
    case value_kind::string:
      return sizeof(std::string);
    case value_kind::int32:
      return sizeof(std::int32_t);
    case value_kind::int16:
      return sizeof(std::int16_t);
    case value_kind::int8:
      return sizeof(std::int8_t);
    case value_kind::int64:
      return sizeof(std::int64_t);
  }
  return 1;
}

// A message waiting for its chunk to fill is sent anyway once it grows this large.
constexpr std::size_t max_pending_bytes = std::size_t{1} << 20;
constexpr std::size_t max_samples_per_message = 65535;

}  // namespace

sample_sender::sample_sender(zmq::socket_t data_socket, const sample_layout& layout,
                             std::size_t chunk_size, const history_bounds& keep)
    : layout_(layout),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)),
      socket_(std::move(data_socket)),
      history_(keep),
      last_send_(steady_clock::now()) {}

// Both checks come before the lock and before any change of state, so a rejected push queues
// nothing and uses no sequence numbers.
void sample_sender::push(value_kind kind, const void* data, std::size_t value_count,
                         std::size_t sample_count, const double* timestamps, bool per_sample_stamps,
                         bool pushthrough) {
  const auto channels = static_cast<std::size_t>(layout_.channel_count);
  if (!compatible(kind, layout_.format)) {
    throw std::invalid_argument(std::string("navo: push_sample: text and numbers do not mix; "
                                            "the stream's format is ") +
                                format_name(layout_.format));
  }
  if (value_count != sample_count * channels || (sample_count == 0 && value_count != 0)) {
    throw std::invalid_argument("navo: push_sample: " + std::to_string(value_count) +
                                " values do not make whole samples of " + std::to_string(channels) +
                                " channels");
  }
  // A stream without a nominal rate gets spacing 0, so all samples of a push with a single
  // timestamp share it.
  const double spacing = layout_.nominal_srate > 0.0 ? 1.0 / layout_.nominal_srate : 0.0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t stride = channels * kind_size(kind);
  const std::size_t wire_sample =
      8 + channels * static_cast<std::size_t>(format_width(layout_.format));

  std::lock_guard<std::mutex> lock(mutex_);
  // One reading of the clock stamps the samples and dates their sending: read under the
  // lock, the send times stay in order.
  const auto at = steady_clock::now();
  const double now = local_seconds(at);
  for (std::size_t i = 0; i < sample_count; ++i) {
    double stamp = 0.0;
    if (per_sample_stamps) {
      stamp = timestamps[i] == 0.0 ? now : timestamps[i];
    } else {
      const double last = *timestamps == 0.0 ? now : *timestamps;
      // The single timestamp belongs to the last sample. Four samples at 100 Hz stamped 10.0 get
      // 9.97, 9.98, 9.99 and 10.0.
      stamp = last - static_cast<double>(sample_count - 1 - i) * spacing;
    }
    if (!pending_) {
      // The message starts at the number of its first sample. The byte limit caps the capacity
      // asked for: with 72 bytes per sample, a huge chunk size asks for 1048576 / 72 + 1 = 14564
      // samples.
      pending_.emplace(message_kind::samples, layout_.format, layout_.channel_count, layout_.key,
                       next_seq_, std::min(chunk_size_, max_pending_bytes / wire_sample + 1),
                       std::move(spare_));
    }
    // Callers' stamps may run backwards, so the maximum is kept, not the last one.
    pending_newest_ = pending_->sample_count() == 0 ? stamp : std::max(pending_newest_, stamp);
    pending_->add_sample(stamp, kind, bytes + i * stride);
    ++next_seq_;
    // One push can send several messages: ten samples at chunk size 4 go out as 4 and 4, and the
    // last 2 wait unless pushthrough is set.
    if (pending_->sample_count() >= chunk_size_ || pending_->size() >= max_pending_bytes ||
        pending_->sample_count() >= max_samples_per_message) {
      flush_locked(at);
    }
  }
  if (pushthrough) flush_locked(at);
}

std::vector<std::string> sample_sender::answer_history(const history_request& request,
                                                       std::uint32_t asker) {
  std::lock_guard<std::mutex> lock(mutex_);
  const steady_time now = steady_clock::now();
  // Samples still pending are already counted in next_seq_ but enter the history only when
  // flushed.
  return history_.answer(request, next_seq_, now, asker, now);
}

void sample_sender::locked::flush() {
  sender_.flush_locked(steady_clock::now());
}

void sample_sender::locked::send_marker(std::uint64_t token, std::uint64_t proof) {
  message_builder marker(message_kind::sync, sender_.layout_.format, sender_.layout_.channel_count,
                         sender_.layout_.key, sender_.next_seq_);
  marker.add_token(token, proof);
  sender_.send_locked(marker.take(), steady_clock::now());
}

void sample_sender::locked::heartbeat_if_due() {
  const auto now = steady_clock::now();
  // Half a period, because ticks come a full period apart: a send 0.4 periods before a tick
  // postpones the heartbeat to the next one, 1.4 periods after that send.
  if (now - sender_.last_send_ >= heartbeat_period / 2) {
    sender_.send_control_locked(message_kind::heartbeat, now);
  }
}

void sample_sender::locked::end_stream() {
  const auto now = steady_clock::now();
  // Pending samples must leave before the end message, or they would follow it.
  sender_.flush_locked(now);
  sender_.send_control_locked(message_kind::end_of_stream, now);
}

void sample_sender::flush_locked(steady_time now) {
  if (pending_ && pending_->sample_count() > 0) {
    const std::size_t count = pending_->sample_count();
    std::string message = pending_->take();
    const std::size_t size = message.size();
    send_locked(message, now);
    // next_seq_ already counts the whole message, so next_seq_ - count is its first sample;
    // last_send_ was just set by send_locked.
    if (history_.enabled()) {
      // The history keeps the message and gives back the memory of one it let go, if any.
      history_.keep(std::move(message), next_seq_ - count, count, pending_newest_, last_send_);
      spare_ = history_.take_spare();
    } else {
      spare_ = std::move(message);
    }
    // Memory far larger than the messages now sent (text, a chunk sent before it filled) is
    // not carried on into the messages the history keeps.
    if (spare_.capacity() > 2 * size) spare_ = std::string();
  }
  pending_.reset();
}

// Control messages carry the next sample's number without using it up, so they leave no gap in the
// sequence.
void sample_sender::send_control_locked(message_kind kind, steady_time now) {
  message_builder m(kind, layout_.format, layout_.channel_count, layout_.key, next_seq_);
  send_locked(m.take(), now);
}

void sample_sender::send_locked(const std::string& bytes, steady_time now) {
  // PUB drops for a consumer at its high-water mark instead of blocking.
  (void)socket_.send(zmq::buffer(bytes), zmq::send_flags::dontwait);
  last_send_ = now;
}

}  // namespace navo::detail
