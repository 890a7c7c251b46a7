#pragma once

// The samples an inlet received and has not handed out yet, and the count of those it lost.
// Internal to the library.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "wire/sample_codec.hpp"

namespace navo::detail {

// Keeps received samples in the outlet's order, at most `capacity` of them, and counts as
// lost every sample the outlet numbered but this consumer never got: skipped in the
// numbering (dropped on the way, or sent while the consumer was away), or dropped here,
// oldest first, because nobody pulled. A sample numbered below one already taken is a
// repeat and is passed over. Not thread-safe: the inlet guards it with its mutex.
class sample_queue {
 public:
  explicit sample_queue(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return samples_.size(); }
  bool empty() const noexcept { return samples_.empty(); }
  // Returns the number of samples lost so far.
  std::uint64_t lost() const noexcept { return lost_; }

  // Queues a received sample, unless it is a repeat; when full, the oldest goes.
  void push(received_sample&& sample);
  // Returns true, and counts the sample as handed out, when the sample numbered seq may go
  // to a caller without queueing: nothing waits before it and it is not a repeat.
  bool hand_out_directly(std::uint64_t seq);
  // Returns the oldest sample and removes it; the queue must not be empty.
  received_sample pop();
  // Notes a message that carries no sample but the number of the outlet's next one.
  void next_is(std::uint64_t seq);
  // Drops what waits, counting none of it as lost: the consumer asked for nothing more.
  void clear() { samples_.clear(); }

  // The next number heard starts the count afresh: samples sent while nobody listened are
  // not lost.
  void forget_numbering() noexcept { numbered_ = false; }
  // A new outlet numbers its samples from 0. When `count_from_zero`, every sample it sent
  // before the first one heard counts as lost; otherwise the count starts at that one.
  void follow_new_outlet(bool count_from_zero) noexcept {
    numbered_ = count_from_zero;
    next_seq_ = 0;
  }

 private:
  // Counts the samples numbered between the one expected next and seq as lost.
  void count_gap(std::uint64_t seq) noexcept;
  bool is_repeat(std::uint64_t seq) const noexcept { return numbered_ && seq < next_seq_; }

  const std::size_t capacity_;
  std::deque<received_sample> samples_;
  std::uint64_t lost_ = 0;
  bool numbered_ = false;  // next_seq_ holds the number of the outlet's next sample
  std::uint64_t next_seq_ = 0;
};

}  // namespace navo::detail
