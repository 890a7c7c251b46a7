#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
class inlet_impl;
}

// A time correction with its quality, in seconds.
struct time_estimate {
  double correction = 0.0;   // as returned by stream_inlet::time_correction()
  double round_trip = 0.0;   // the shortest round trip to the outlet among the probes used
  double uncertainty = 0.0;  // the correction is at most this far from the truth, provided
                             // neither direction of a trip takes less than no time
  double measured_at = 0.0;  // local_clock() when the newest burst of probes refined it, so a
                             // recorder can keep each estimate it sees once
};

// Receives one stream, found by find_streams(). Samples arrive in order with the outlet's
// time stamps; time_correction() maps them onto this process's local_clock().
//
// The inlet keeps at most max_buffered seconds of samples at the nominal rate (an irregular
// stream: max_buffered * 100 samples) that have not been pulled; older ones are dropped and
// counted in lost_samples(), as are samples the outlet dropped for this inlet.
// With recover on, an inlet whose outlet went away reconnects by itself to an outlet with the
// same source id, name, type, channel count and format that appeared after the old one was
// last heard from: the same producer restarted. An outlet that was already there while the old
// one lived is another producer and is never taken, so another producer's samples are never
// spliced into the stream; the inlet waits for a restart instead. When several outlets
// qualify at once, none is taken and the stream is lost, its lost_error naming their uids and
// hosts. With an empty source id there is nothing to recover by and the stream is lost.
//
// With `ask` other than history::none(), the inlet asks each outlet it connects to for the
// samples it kept from before (navo/history.hpp): a recorder started before its producer, or
// finding it late, receives the stream from its first sample while the outlet still keeps
// it. After a recovery it asks the new outlet the same. An outlet of a protocol version
// before 1.03 keeps no history; the inlet then receives from the moment it connected.
//
// An inlet moved from holds no stream: it converts to false, and every other call on it
// throws navo::error ("navo: stream_inlet::OPERATION: this inlet was moved from and holds
// no stream"). Assigning another inlet to it makes it usable again; destroying it is safe.
class NAVO_API stream_inlet {
 public:
  // Opens a private stream with the key pair of the process's settings (NAVO_KEY_FILE).
  // Throws std::invalid_argument for a max_buffered below 1, config_error for a bad setting
  // or key file.
  explicit stream_inlet(const stream_info& info, std::int32_t max_buffered = 360,
                        bool recover = true, history ask = history::none());
  // As above, with this inlet's own key pair (how.key_file) instead of the process's. A
  // private stream whose outlet does not list the key is lost: every wait throws
  // lost_error saying so.
  stream_inlet(const stream_info& info, const security& how, std::int32_t max_buffered = 360,
               bool recover = true, history ask = history::none());
  stream_inlet(stream_inlet&&) noexcept;
  stream_inlet& operator=(stream_inlet&&) noexcept;
  stream_inlet(const stream_inlet&) = delete;
  stream_inlet& operator=(const stream_inlet&) = delete;
  ~stream_inlet();

  // Returns false for an inlet moved from, true otherwise.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Returns the full declaration with its description document.
  // Throws timeout_error when no answer came in time, lost_error when the stream is lost.
  stream_info info(double timeout = forever);

  // Subscribes and waits until every sample pushed from now on will reach this inlet.
  // pull_sample() opens the stream by itself; call this to know the moment.
  // Throws timeout_error or lost_error.
  void open_stream(double timeout = forever);
  // Unsubscribes; samples not yet pulled are dropped. A later pull opens the stream again.
  void close_stream();

  // Returns the offset that, added to the outlet's time stamps, gives local_clock(), from
  // probes of the outlet's clock refreshed in the background while the inlet lives.
  // Throws timeout_error when no estimate could be made in time, lost_error when lost.
  double time_correction(double timeout = forever);
  // Returns the same correction with the round trip and uncertainty it rests on. The
  // estimate combines the probes of the last minute or so of bursts, so it tightens and
  // moves smoothly as they come in. Throws as time_correction().
  time_estimate time_correction_estimate(double timeout = forever);

  // Fills sample with the next sample in order and returns its time stamp on the outlet's
  // clock, or 0.0 when the timeout passed with no sample. Numbers convert to T as by
  // static_cast; text and numbers do not mix (std::invalid_argument).
  // Throws lost_error once the stream has ended, every sample has been pulled, and it
  // cannot be recovered.
  template <class T>
  double pull_sample(std::vector<T>& sample, double timeout = forever) {
    sample.resize(static_cast<std::size_t>(channel_count_));
    return pull(detail::value_kind_of<T>::value, sample.data(), sample.size(), timeout);
  }
  // As above, into a buffer of buffer_elements values (at least the channel count).
  template <class T>
  double pull_sample(T* buffer, std::int32_t buffer_elements, double timeout = forever) {
    return pull(detail::value_kind_of<T>::value, buffer,
                static_cast<std::size_t>(buffer_elements < 0 ? 0 : buffer_elements), timeout);
  }

  // Returns how many received samples wait to be pulled.
  std::size_t samples_available() const;
  // Returns how many samples this inlet missed since it was made.
  std::uint64_t lost_samples() const;
  // Returns how many of those the outlet had numbered before the first sample this inlet
  // received from it, and no longer kept when the inlet asked for its history: what a
  // recorder missed before its first sample. 0 without history asked, and until the first
  // outlet answered.
  std::uint64_t missed_before_first() const;
  // Returns true when the outlet ended the stream, closed its connection or has been silent
  // for 5 seconds, and no replacement has been found yet. A silent outlet's connection is
  // kept, with everything it still delivers; the stream is lost only after a silence as long
  // as max_buffered (or when it cannot be recovered and the outlet is gone).
  bool ended() const;
  // Returns how many times the inlet reconnected to a restarted producer.
  std::uint64_t recoveries() const;
  // Returns the uid of the outlet the inlet follows now: after a recovery, the new outlet's
  // (compare with the last value to notice a switch).
  std::string outlet_uid() const;

  // Returns the stream's channel count.
  std::int32_t channel_count() const;

 private:
  double pull(detail::value_kind kind, void* out, std::size_t capacity, double timeout);
  std::int32_t channel_count_ = 0;
  std::unique_ptr<detail::inlet_impl> impl_;
};

}  // namespace navo
