#pragma once

// An inlet's data socket and what reading it tells. Internal to the library.
//
// The socket is read by whoever has the turn (data_socket_turns): the background thread or
// a caller in pull. Both take a message the same way: its header is read once, outside the
// lock (take), and what it brings is put into the shared state under the lock (apply_locked).
// The background thread alone opens, closes and drops the socket, holding the turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <zmq.hpp>

#include "inlet/stream_state.hpp"
#include "liveness.hpp"
#include "navo/value_kind.hpp"
#include "wire/sample_codec.hpp"

namespace navo::detail {

// The buffer of a caller in pull(). A caller that reads the socket itself while the queue is
// empty takes a message of one sample straight into it, without queueing a copy.
struct direct_target {
  value_kind kind;
  void* out;
  bool filled = false;
  double timestamp = 0.0;
};

// One message of the data socket, taken apart outside the lock.
struct taken_message {
  zmq::message_t raw;
  message_header header;
  std::optional<sample_view> one;  // a lone sample of a numeric stream, pointing into raw
  parsed_message parsed;           // the samples otherwise (when parsed), or a control message
  bool usable = false;             // false: a reader_waker's empty message, or one dropped
  steady_time taken_at;            // when take() saw it, for a message of the outlet's
};

// What a message did once applied.
enum class message_effect {
  none,        // nothing a reader acts on: queued samples, a heartbeat, a message dropped
  handed_out,  // its sample went straight into the caller's buffer
  marker,      // a sync marker: taken.parsed has its token and proof
  goodbye,     // the outlet ended the stream
};

class data_link {
 public:
  data_link(channel_format_t format, std::int32_t channels)
      : format_(format), channels_(channels) {}

  // ---- the socket's owner (the turn's holder) ----------------------------------------

  // Takes `m.raw`, just received: notes that the outlet was heard from and reads the header;
  // a lone numeric sample is only looked at when `for_caller`, the rest is parsed.
  void take(taken_message& m, bool for_caller);
  // Sets the socket's receive limit, when it differs from the one set last (nothing: none).
  void limit_receive(std::optional<std::chrono::milliseconds> limit);

  // ---- under the lock ----------------------------------------------------------------

  // Puts a taken message into the shared state; a lone sample goes into `direct`, converted,
  // when the queue lets it (direct_target::filled then).
  message_effect apply_locked(stream_state& state, taken_message& m, direct_target* direct);

  channel_format_t format() const noexcept { return format_; }
  std::int32_t channels() const noexcept { return channels_; }

  // Made and dropped by the background thread while it holds the turn; read by the holder.
  std::optional<zmq::socket_t> sub;
  std::optional<outlet_liveness> liveness;  // while sub exists
  std::uint64_t key = 0;                    // of the outlet connected to
  std::uint64_t token = 0;                  // this subscription's sync token
  // A new socket waits without a limit.
  void forget_receive_limit() noexcept { receive_limit_.reset(); }
  // The messages a caller received in one turn, before it applies them; kept for their
  // storage, and the turn holder's alone.
  std::vector<taken_message> batch;

  // When the outlet was last heard from, for the recovery rule.
  std::atomic<steady_time> last_heard{};
  // The outlet went silent; its connection is kept. ended() holds meanwhile.
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> dropped_messages{0};

 private:
  const channel_format_t format_;
  const std::int32_t channels_;
  std::optional<std::chrono::milliseconds> receive_limit_;  // as last set on sub; sub's owner
};

}  // namespace navo::detail
