#pragma once

// An outlet's push path: the data socket, the message waiting for its chunk to fill, the
// samples' numbers, the history kept of what was sent, and what goes out besides samples (sync
// markers, heartbeats, the end of the stream). Pushing threads and the process's outlet loop
// share it; everything but push() happens through lock(), under the one lock of the
// data socket. Internal to the library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "navo/common.hpp"
#include "navo/value_kind.hpp"
#include "sample_history.hpp"
#include "steady_time.hpp"
#include "transport.hpp"
#include "wire/history_codec.hpp"
#include "wire/sample_codec.hpp"

namespace navo::detail {

// What a stream's samples look like on the wire, from its declaration.
struct sample_layout {
  channel_format_t format = channel_format_t::float32;
  std::int32_t channel_count = 0;
  double nominal_srate = 0.0;
  std::uint64_t key = 0;  // marks every message of the stream
};

class sample_sender {
 public:
  // How often an idle outlet says it is alive (transport.hpp, heartbeat_interval).
  static constexpr std::chrono::milliseconds heartbeat_period =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(heartbeat_interval));

  // Sends on `data_socket` (an XPUB, set up by the caller through lock() before it is shared)
  // at most chunk_size samples to a message (at least 1), keeping what it sent as `keep` bounds.
  sample_sender(zmq::socket_t data_socket, const sample_layout& layout, std::size_t chunk_size,
                const history_bounds& keep);

  // Pushes sample_count samples of the stream's channel count read from data (values of
  // `kind`), stamped as stream_outlet's push calls describe. Throws std::invalid_argument,
  // sending nothing, when the values do not make whole samples or text meets numbers.
  void push(value_kind kind, const void* data, std::size_t value_count, std::size_t sample_count,
            const double* timestamps, bool per_sample_stamps, bool pushthrough);

  // Returns the kept samples' answer to a history request from the IPv4 address `asker`
  // (sample_history::answer).
  std::vector<std::string> answer_history(const history_request& request, std::uint32_t asker);

  // The data socket and the messages that go out on it, held under the lock.
  class locked {
   public:
    zmq::socket_t& socket() noexcept { return sender_.socket_; }
    // Sends the message waiting for its chunk to fill, if there is one.
    void flush();
    // Sends a sync marker: samples numbered from the next one on follow it on this
    // connection; the proof in it (issued for its token) reaches only subscribed connections.
    void send_marker(std::uint64_t token, std::uint64_t proof);
    // Returns whether anything went out after `since`.
    bool sent_since(steady_time since) const noexcept { return sender_.last_send_ > since; }
    // Says the outlet is alive when nothing went out for half the heartbeat period. Asked
    // once a period (outlet_loop.hpp), an idle outlet so says it once a period, and one that
    // stopped sending is silent for at most one and a half.
    void heartbeat_if_due();
    // Sends what is waiting, then the end of the stream.
    void end_stream();

   private:
    friend class sample_sender;
    explicit locked(sample_sender& sender) : sender_(sender), lock_(sender.mutex_) {}
    sample_sender& sender_;
    std::lock_guard<std::mutex> lock_;
  };
  locked lock() { return locked(*this); }

 private:
  // Each sends at `now`.
  void flush_locked(steady_time now);
  void send_control_locked(message_kind kind, steady_time now);
  void send_locked(const std::string& bytes, steady_time now);

  const sample_layout layout_;
  const std::size_t chunk_size_;
  std::mutex mutex_;  // guards every member below
  zmq::socket_t socket_;
  sample_history history_;
  std::optional<message_builder> pending_;
  // The memory the next message is built in: the last one sent, or one the history let go,
  // so that a push allocates nothing once the history is full.
  std::string spare_;
  double pending_newest_ = 0.0;  // the latest stamp among pending_'s samples, once it has one
  std::uint64_t next_seq_ = 0;
  steady_time last_send_;
};

}  // namespace navo::detail
