/*
 * Each live sample is either queued by push() or claimed by hand_out_directly(), and both measure
 * its number against next_seq_: below it is a repeat, above it is a gap added to lost_. After
 * hold(), live samples skip that check and wait in held_. merge_history() and release_held()
 * replay them through push(), so numbering and losses are settled only then.
 */
#include "sample_queue.hpp"

#include <algorithm>
#include <utility>

namespace navo::detail {

void sample_queue::push(received_sample&& sample) {
  if (holding_) {
    // Bounded like the queue; what goes shows as a gap when the held samples go on.
    if (held_.size() >= capacity_) held_.pop_front();
    held_.push_back(std::move(sample));
    return;
  }
  if (is_repeat(sample.seq)) return;
  // Must precede the update of next_seq_: with 5 expected, sample 8 adds 3 to lost_.
  count_gap(sample.seq);
  next_seq_ = sample.seq + 1;
  if (samples_.size() >= capacity_) {
    samples_.pop_front();  // a consumer that does not pull loses its oldest samples
    ++lost_;
  }
  samples_.push_back(std::move(sample));
}

bool sample_queue::hand_out_directly(std::uint64_t seq) {
  if (holding_ || !samples_.empty() || is_repeat(seq)) return false;
  count_gap(seq);
  next_seq_ = seq + 1;
  return true;
}

received_sample sample_queue::pop() {
  received_sample sample = std::move(samples_.front());
  samples_.pop_front();
  return sample;
}

void sample_queue::next_is(std::uint64_t seq) {
  if (holding_) {
    held_next_ = std::max(held_next_.value_or(seq), seq);
    return;
  }
  count_gap(seq);
  next_seq_ = std::max(next_seq_, seq);
}

void sample_queue::hold() {
  release_held();
  holding_ = true;
}

std::uint64_t sample_queue::held_from(std::uint64_t otherwise) const noexcept {
  if (!held_.empty()) return held_.front().seq;
  return held_next_.value_or(otherwise);
}

std::uint64_t sample_queue::merge_history(std::vector<received_sample>&& kept,
                                          std::optional<std::uint64_t> count_from) {
  if (!holding_) return 0;
  holding_ = false;
  if (count_from) {
    numbered_ = true;
    next_seq_ = *count_from;
  }
  const bool live_known = !held_.empty() || held_next_.has_value();
  const std::uint64_t until = live_known ? held_from(0) : UINT64_MAX;
  std::optional<std::uint64_t> first;
  for (const received_sample& s : kept) {
    if (s.seq < until && !is_repeat(s.seq)) {
      first = s.seq;
      break;
    }
  }
  if (!first && live_known) first = until;
  // Taken before the pushes below move next_seq_: counting from 10 with 14 first gives 4, and
  // push() adds the same 4 to lost_.
  const std::uint64_t missed = numbered_ && first && *first > next_seq_ ? *first - next_seq_ : 0;
  for (received_sample& s : kept) {
    if (s.seq < until) push(std::move(s));
  }
  release_held();
  return missed;
}

void sample_queue::release_held() {
  // Cleared first, or push() would put the samples back into held_.
  holding_ = false;
  std::deque<received_sample> held;
  held.swap(held_);
  for (received_sample& s : held) push(std::move(s));
  // Comes after the samples, so only the tail counts: held up to 7 with 10 announced next loses 8
  // and 9.
  if (held_next_) next_is(*held_next_);
  held_next_.reset();
}

void sample_queue::count_gap(std::uint64_t seq) noexcept {
  if (numbered_ && seq > next_seq_) lost_ += seq - next_seq_;
  if (!numbered_) next_seq_ = seq;
  numbered_ = true;
}

}  // namespace navo::detail
