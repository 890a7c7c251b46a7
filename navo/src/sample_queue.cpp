/*
 * Checks each number against next_seq_ to spot repeats and count losses, whether a sample is
 * queued or handed out directly.
 */
#include "sample_queue.hpp"

#include <algorithm>
#include <utility>

namespace navo::detail {

void sample_queue::push(received_sample&& sample) {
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
  if (!samples_.empty() || is_repeat(seq)) return false;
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
  count_gap(seq);
  // max keeps a smaller number from moving the count back and letting repeats in.
  next_seq_ = std::max(next_seq_, seq);
}

void sample_queue::count_gap(std::uint64_t seq) noexcept {
  if (numbered_ && seq > next_seq_) lost_ += seq - next_seq_;
  if (!numbered_) next_seq_ = seq;
  numbered_ = true;
}

}  // namespace navo::detail
