#pragma once

// The samples an inlet received and has not handed out yet, and the count of those it lost.
// Internal to the library.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "wire/sample_codec.hpp"

namespace navo::detail {

// Keeps received samples in the outlet's order, at most `capacity` of them, and counts as
// lost every sample the outlet numbered but this consumer never got: skipped in the
// numbering (dropped on the way, or sent while the consumer was away), or dropped here,
// oldest first, because nobody pulled. A sample numbered below one already taken is a
// repeat and is passed over. Not thread-safe: the inlet guards it with its mutex.
//
// While an outlet's history is awaited the live samples wait aside (hold()), so that the
// history goes before them: merge_history() then puts both in order, or release_held() lets
// the live ones through alone.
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
  // Drops what waits, counting none of it as lost: the consumer asked for nothing more. A
  // history awaited is no longer.
  void clear() {
    samples_.clear();
    held_.clear();
    held_next_.reset();
    holding_ = false;
  }

  // From now on live samples wait aside until merge_history() or release_held().
  void hold();
  bool holding() const noexcept { return holding_; }
  // Returns whether the count goes on from a known number (an earlier connection to the
  // same outlet, or a new outlet counted from 0) rather than starting at the next sample.
  bool numbered() const noexcept { return numbered_; }
  // Returns the first number the history may bring: the next one expected, or 0.
  std::uint64_t resume_seq() const noexcept { return numbered_ ? next_seq_ : 0; }
  // Returns the first number the live stream brought while held, or `otherwise` when none.
  std::uint64_t held_from(std::uint64_t otherwise) const noexcept;
  // The history arrived: `kept` (in order) goes before the held live samples, which follow.
  // A kept sample numbered at or past the first held one, or already taken, is a repeat.
  // count_from, when given, starts the count at that number, so that every sample numbered
  // from it and never delivered counts as lost. Returns how many were lost before the first
  // sample this merge delivers.
  std::uint64_t merge_history(std::vector<received_sample>&& kept,
                              std::optional<std::uint64_t> count_from);
  // No history comes: the held live samples go on alone.
  void release_held();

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
  bool holding_ = false;
  std::deque<received_sample> held_;        // live samples waiting for the history
  std::optional<std::uint64_t> held_next_;  // the highest "next" number heard meanwhile
  std::uint64_t lost_ = 0;
  bool numbered_ = false;  // next_seq_ holds the number of the outlet's next sample
  std::uint64_t next_seq_ = 0;
};

}  // namespace navo::detail
