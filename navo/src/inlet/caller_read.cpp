#include "inlet/caller_read.hpp"

#include <algorithm>
#include <cmath>

#include "navo/error.hpp"

namespace navo::detail {

std::optional<double> caller_read::pull(value_kind kind, void* out, const deadline& until) {
  direct_target direct{kind, out};
  if (state_.turns.take_parked()) {
    // The common path: the last pull left the socket parked, the queue empty, so this one
    // reads the socket first and takes the lock once, to put what came in order.
    const steady_time now = steady_clock::now();
    const std::size_t received = receive(until, now);
    std::unique_lock<std::mutex> lock(state_.mutex);
    apply_and_return_locked(&direct, received);
    if (direct.filled) return direct.timestamp;
    if (received == 0 && until && *until <= now && state_.asks.open && state_.queue.empty() &&
        !state_.lost_locked()) {
      // A pull that does not wait found nothing: done, and counted as the callers' activity.
      state_.turns.pulled_locked(now);
      return std::nullopt;
    }
    return pull_locked(lock, until, direct, true);
  }
  std::unique_lock<std::mutex> lock(state_.mutex);
  return pull_locked(lock, until, direct, false);
}

std::size_t caller_read::samples_available() {
  std::unique_lock<std::mutex> lock(state_.mutex);
  if (state_.socket_free_locked()) read_turn_locked(lock, steady_clock::now(), nullptr);
  return state_.queue.size();
}

std::optional<double> caller_read::pull_locked(std::unique_lock<std::mutex>& lock,
                                               const deadline& until, direct_target& direct,
                                               bool socket_tried) {
  if (!state_.asks.open) {
    state_.asks.open = true;
    waker_.wake();
  }
  if (!await_sample_locked(lock, until, direct, socket_tried)) return std::nullopt;
  if (direct.filled) return direct.timestamp;
  if (state_.queue.empty()) throw lost_error("navo: pull_sample: " + state_.lost_reason);
  return take_queued(lock, direct);
}

// Waits until a sample is queued or the stream is lost, reading the data socket meanwhile
// when it is free; returns false when the deadline passed first. `socket_tried`: the caller
// read the socket just now, so a pull that does not wait need not read it again.
bool caller_read::await_sample_locked(std::unique_lock<std::mutex>& lock, const deadline& until,
                                      direct_target& direct, bool socket_tried) {
  const data_socket_turns::pulling pulling(state_.turns);
  for (bool first = true;; first = false) {
    if (direct.filled || !state_.queue.empty() || state_.lost_locked()) return true;
    if (until && steady_clock::now() >= *until) {
      // A pull that does not wait still takes what the socket holds, when it is free.
      if (!first || socket_tried || !state_.socket_free_locked()) return false;
      read_turn_locked(lock, until, &direct);
      continue;
    }
    if (state_.socket_free_locked()) {
      read_turn_locked(lock, until, &direct);
      continue;
    }
    // The background thread may sit in a long poll of the socket: ask it to let go.
    if (state_.turns.background_has_it_locked() && state_.synced_locked()) waker_.wake();
    if (until) {
      state_.changed.wait_until(lock, *until);
    } else {
      state_.changed.wait(lock);
    }
  }
}

std::optional<double> caller_read::take_queued(std::unique_lock<std::mutex>& lock,
                                               direct_target& direct) {
  received_sample sample = state_.queue.pop();
  lock.unlock();
  convert_sample(sample, link_.format(), link_.channels(), direct.kind, direct.out);
  return sample.timestamp;
}

void caller_read::read_turn_locked(std::unique_lock<std::mutex>& lock, const deadline& until,
                                   direct_target* direct) {
  if (!state_.turns.caller_takes_locked()) return;  // another caller took it from its parking
  lock.unlock();
  const std::size_t received = receive(until, steady_clock::now());
  lock.lock();
  apply_and_return_locked(direct, received);
}

// The wait is ZeroMQ's own blocking receive, so a sample costs what it costs a plain ZeroMQ
// consumer; the background thread asks for the socket back with an empty message
// (reader_waker). The time running out, a signal to the caller's thread and that request
// all end it.
std::size_t caller_read::receive(const deadline& until, steady_time now) {
  // The batch keeps its first message from one receive to the next, so that a pull finding
  // nothing makes and frees none.
  std::vector<taken_message>& batch = link_.batch;
  batch.resize(1);
  zmq::socket_t& sub = *link_.sub;
  if (until && *until <= now) {
    // What waits, without waiting: until the socket is empty, a goodbye, or as many messages
    // as the queue holds samples.
    std::size_t n = 0;
    while (n < state_.queue.capacity()) {
      if (batch.size() <= n) batch.resize(n + 1);
      if (!sub.recv(batch[n].raw, zmq::recv_flags::dontwait)) break;
      link_.take(batch[n], true);
      const bool goodbye = batch[n].usable && batch[n].parsed.kind == message_kind::end_of_stream;
      ++n;
      if (goodbye) break;
    }
    batch.resize(std::max<std::size_t>(n, 1));
    return n;
  }
  std::optional<std::chrono::milliseconds> limit;
  if (until) limit = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
  link_.limit_receive(limit);
  if (zmq_msg_recv(batch[0].raw.handle(), sub.handle(), 0) < 0) return 0;
  link_.take(batch[0], true);
  return 1;
}

void caller_read::apply_and_return_locked(direct_target* direct, std::size_t received) {
  std::optional<steady_time> read_at;
  bool goodbye = false;
  for (std::size_t i = 0; i < received; ++i) {
    taken_message& m = link_.batch[i];
    // The reader_waker's empty message is no read of the outlet's.
    if (m.raw.size() > 0) read_at = m.taken_at;
    if (link_.apply_locked(state_, m, direct) == message_effect::goodbye) {
      goodbye = true;
      break;
    }
  }
  if (goodbye) state_.gone_reason = "the outlet ended the stream";
  // A message the outlet ended with is the background thread's to act on.
  const bool park =
      !goodbye && state_.synced_locked() && state_.queue.empty() && !state_.queue.holding();
  state_.turns.caller_returns_locked(read_at, park);
  if (goodbye) waker_.wake();
}

}  // namespace navo::detail
