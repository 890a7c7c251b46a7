#pragma once

// A caller's side of an inlet: pull and samples_available, which read the data socket in
// the caller's own thread when it is their turn (data_socket_turns) and take from the queue
// otherwise. Internal to the library.

#include <cstddef>

#include "inlet/data_link.hpp"
#include "inlet/inlet_clock.hpp"
#include "inlet/stream_state.hpp"
#include "navo/value_kind.hpp"
#include "transport.hpp"

namespace navo::detail {

class caller_read {
 public:
  caller_read(stream_state& state, data_link& link, waker& wake)
      : state_(state), link_(link), waker_(wake) {}

  // Fills `out` (values of `kind`, the stream's channel count) with the next sample and
  // returns its time stamp, or nothing when the deadline passed first. Throws lost_error
  // once the stream is lost and every sample was pulled.
  std::optional<double> pull(value_kind kind, void* out, const deadline& until);
  // Returns how many samples wait, counting those in the data socket when it is free.
  std::size_t samples_available();

 private:
  std::optional<double> pull_locked(std::unique_lock<std::mutex>& lock, const deadline& until,
                                    direct_target& direct, bool socket_tried);
  bool await_sample_locked(std::unique_lock<std::mutex>& lock, const deadline& until,
                           direct_target& direct, bool socket_tried);
  std::optional<double> take_queued(std::unique_lock<std::mutex>& lock, direct_target& direct);
  // Receives into link_.batch while the turn is this caller's, without the lock: one
  // message, waiting until the deadline, or when it has passed (at `now`) what waits, up to
  // the queue's capacity. Returns how many messages came, the first of the batch.
  std::size_t receive(const deadline& until, steady_time now);
  // Applies the first `received` messages of link_.batch, returns the socket (parked when
  // the stream stays open and nothing waits in the queue), and says who should act on a
  // goodbye.
  void apply_and_return_locked(direct_target* direct, std::size_t received);
  // Reads the free socket in this caller's thread, which holds `lock`.
  void read_turn_locked(std::unique_lock<std::mutex>& lock, const deadline& until,
                        direct_target* direct);

  stream_state& state_;
  data_link& link_;
  waker& waker_;
};

}  // namespace navo::detail
