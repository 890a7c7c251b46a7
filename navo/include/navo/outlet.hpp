#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "navo/common.hpp"
#include "navo/export.h"
#include "navo/history.hpp"
#include "navo/security.hpp"
#include "navo/stream_info.hpp"
#include "navo/value_kind.hpp"

namespace navo {

namespace detail {
class outlet_impl;
}

// Publishes one stream. Once constructed, the stream can be found by find_streams() and
// received by any number of stream_inlet; destroying it ends the stream for its consumers.
//
// A push never blocks on consumers. Each consumer that falls behind is kept at most
// max_buffered seconds of samples at the nominal rate (an irregular stream keeps
// max_buffered * 100 samples); beyond that its oldest samples are dropped, and the consumer
// counts them in stream_inlet::lost_samples().
//
// The outlet also keeps its most recent samples, as `keep` bounds them (navo/history.hpp), for
// consumers that connect later and ask for them.
//
// Moving an outlet moves its stream: the outlet moved from holds none. It tests false, and
// every call on it throws navo::error; it may only be assigned another outlet or destroyed.
class NAVO_API stream_outlet {
 public:
  // Opens the stream, private or open as the process's settings say
  // (security::from_settings()). chunk_size is how many samples may wait for a push without
  // push-through (0: the library's default of one sample per message); max_buffered as above.
  // keep bounds the history kept for late consumers (unset bounds: the settings').
  // Throws std::invalid_argument for a negative chunk_size, a max_buffered below 1 or a
  // negative or non-finite history bound, config_error for a bad setting, key file or
  // allow-list, and navo::error when the sockets cannot be opened.
  explicit stream_outlet(const stream_info& info, std::int32_t chunk_size = 0,
                         std::int32_t max_buffered = 360, const history_limit& keep = {});
  // Opens the stream with its own security instead of the process's.
  stream_outlet(const stream_info& info, const security& how, std::int32_t chunk_size = 0,
                std::int32_t max_buffered = 360, const history_limit& keep = {});
  stream_outlet(stream_outlet&&) noexcept;
  stream_outlet& operator=(stream_outlet&&) noexcept;
  stream_outlet(const stream_outlet&) = delete;
  stream_outlet& operator=(const stream_outlet&) = delete;
  ~stream_outlet();

  // Returns true while the outlet holds its stream: false once it was moved from.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Pushes one sample of channel_count() values. timestamp 0.0 stamps local_clock() now.
  // With pushthrough on the sample leaves at once; off, it may wait until a chunk fills.
  // Throws std::invalid_argument, sending nothing, when the length is wrong or text meets
  // numbers.
  template <class T>
  void push_sample(const std::vector<T>& sample, double timestamp = 0.0, bool pushthrough = true) {
    push(detail::value_kind_of<T>::value, sample.data(), sample.size(), 1, &timestamp, false,
         pushthrough);
  }
  // Pushes one sample read from channel_count() values at data.
  template <class T>
  void push_sample(const T* data, double timestamp = 0.0, bool pushthrough = true) {
    push(detail::value_kind_of<T>::value, data, channel_count(), 1, &timestamp, false, pushthrough);
  }

  // Pushes several samples at once. timestamp is the last sample's; the earlier ones are
  // spaced back by 1 / nominal rate (irregular streams give all of them the same stamp).
  template <class T>
  void push_chunk(const std::vector<std::vector<T>>& samples, double timestamp = 0.0,
                  bool pushthrough = true) {
    const auto width = static_cast<std::size_t>(channel_count());
    for (const auto& s : samples) {
      if (s.size() != width) {
        throw std::invalid_argument("navo: push_chunk: a sample has " + std::to_string(s.size()) +
                                    " values, the stream has " + std::to_string(width));
      }
    }
    std::vector<T> flat;
    flat.reserve(samples.size() * width);
    for (const auto& s : samples) flat.insert(flat.end(), s.begin(), s.end());
    push_chunk_multiplexed(flat, timestamp, pushthrough);
  }
  // Pushes samples laid out one after another; the length must be a multiple of the
  // channel count.
  template <class T>
  void push_chunk_multiplexed(const std::vector<T>& values, double timestamp = 0.0,
                              bool pushthrough = true) {
    push(detail::value_kind_of<T>::value, values.data(), values.size(),
         values.size() / static_cast<std::size_t>(channel_count()), &timestamp, false, pushthrough);
  }
  // Pushes samples laid out one after another, each with its own time stamp.
  template <class T>
  void push_chunk_multiplexed(const std::vector<T>& values, const std::vector<double>& timestamps,
                              bool pushthrough = true) {
    push(detail::value_kind_of<T>::value, values.data(), values.size(), timestamps.size(),
         timestamps.data(), true, pushthrough);
  }

  // Returns true while at least one consumer is connected: a data connection on which the
  // transport's handshake completed (a bare connection that never completes it is none).
  bool have_consumers() const;
  // Waits until at least `count` consumers are connected, subscribed and synced, so that each
  // of them receives the next push; returns false when the timeout passes first (a NaN or
  // negative timeout does not wait). A consumer counts once its connection's handshake has
  // completed and its inlet has shown, with a proof good for it alone and once, that it
  // received its sync marker; it stops counting when its connection closes.
  bool wait_for_consumers(double timeout, std::int32_t count = 1) const;

  // Returns the declaration as published, with its uid, host and creation time.
  const stream_info& info() const;
  std::int32_t channel_count() const;

 private:
  void push(detail::value_kind kind, const void* data, std::size_t value_count,
            std::size_t sample_count, const double* timestamps, bool per_sample_stamps,
            bool pushthrough);
  // Returns the outlet this one holds; throws navo::error when it was moved from.
  detail::outlet_impl& impl() const;
  std::unique_ptr<detail::outlet_impl> impl_;
};

}  // namespace navo
