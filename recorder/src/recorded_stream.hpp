#pragma once

// One stream as the recorder records it: its inlet, and what the receiving thread keeps of
// it between rounds (the next position, the losses and recoveries seen, when the clock offset
// was last asked for), with the figures progress() reads from other threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "navo/common.hpp"
#include "navo/inlet.hpp"
#include "recording/writer.hpp"

namespace recorder::detail {

// Receives a line of what the recorder does.
using message_fn = std::function<void(const std::string&)>;

// One recorded stream: its inlet, what the receiving thread knows of it, and the figures
// progress() reads from other threads.
struct recorded_stream {
  virtual ~recorded_stream() = default;

  std::int64_t id = 0;
  std::string name;
  std::string host;
  std::string type;
  std::string source_id;
  std::string identity;
  bool recovers = false;  // with a source id the inlet reconnects to a restarted producer
  bool is_private = false;
  std::unique_ptr<navo::stream_inlet> inlet;

  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> recoveries{0};
  std::atomic<double> first_stamp{0.0};
  std::atomic<double> last_stamp{0.0};
  std::atomic<bool> connected{true};
  std::atomic<bool> finished{false};  // ended for good
  mutable std::mutex uid_mutex;
  std::string uid;

  // The receiving thread's own.
  std::int64_t position = 0;
  std::uint64_t lost_seen = 0;
  bool gone_noted = false;  // a lost event stands for the current absence
  double last_offset_at = -1.0;
  double next_offset_poll = 0.0;
  double next_check = 0.0;

  // Pulls at most max samples the inlet holds into the recording; returns how many.
  virtual std::size_t pull_some(recording::writer& out, std::size_t max, const message_fn& say) = 0;

  std::string current_uid() const {
    std::lock_guard<std::mutex> lock(uid_mutex);
    return uid;
  }

  // Notes that the stream ended for good (why), and says so.
  void end(recording::writer& out, const std::string& why, const message_fn& say);

  // Notes what happened to the stream since the last look: gone, back, a new clock offset.
  // With now_or_never, looks at once (the last look, at the stop).
  void check_state(recording::writer& out, double now, const message_fn& say,
                   bool now_or_never = false);
};

// Returns a stream whose pulls take samples of the format's own type.
std::shared_ptr<recorded_stream> make_stream(navo::channel_format_t format);

}  // namespace recorder::detail
