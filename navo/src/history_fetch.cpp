/*
 * Drives a history request as a small state machine. After begin() it waits for the marker,
 * marker_seen() fixes the range to ask for, then due() hands out requests while take() collects
 * their parts, until the answer is whole or gave_up() ends the fetch. A whole answer does not end
 * it: samples() has to be read before reset(), which discards the parts.
 */
#include "history_fetch.hpp"

#include <algorithm>

#include "transport.hpp"

namespace navo::detail {

bool history_fetch::begin(std::int32_t version) noexcept {
  reset();
  if (ask_.what() == history::mode::none || version < history_protocol_version) return false;
  stage_ = stage::marker;
  return true;
}

void history_fetch::marker_seen(std::uint64_t from, std::uint64_t until) noexcept {
  if (stage_ != stage::marker) return;
  request_.mode = ask_.what() == history::mode::since ? history_mode::since : history_mode::all;
  request_.since = ask_.what() == history::mode::since ? ask_.from() : 0.0;
  // Keeps the range from running backwards: from 50 with until 40 asks for 40 to 40.
  request_.from_seq = std::min(from, until);
  request_.until_seq = until;
  stage_ = stage::asking;
  requests_ = 0;
}

std::optional<history_request> history_fetch::due(steady_time now) {
  // Progress delays the next request but does not lower the count. Polled on time and with no
  // parts coming, requests go out at 0, 1, 2 and 3 seconds, and gave_up() returns true at 4.
  if (stage_ != stage::asking || requests_ >= max_requests) return std::nullopt;
  if (requests_ > 0 && last_progress_ && now - *last_progress_ < stall_after) return std::nullopt;
  // A new id for every request: parts of an answer to an earlier one are passed over, so
  // that two answers never mix.
  request_.id = random_u64();
  parts_.clear();
  last_part_.reset();
  ++requests_;
  last_progress_ = now;
  return request_;
}

bool history_fetch::gave_up(steady_time now) noexcept {
  if (stage_ != stage::asking || requests_ < max_requests ||
      (last_progress_ && now - *last_progress_ < stall_after)) {
    return false;
  }
  reset();
  return true;
}

steady_clock::duration history_fetch::wait(steady_time now) const noexcept {
  if (stage_ != stage::asking) return stall_after;
  if (!last_progress_) return steady_clock::duration::zero();
  // 300 ms after the last progress this gives 700 ms; once overdue, zero.
  return std::max(steady_clock::duration::zero(), *last_progress_ + stall_after - now);
}

bool history_fetch::take(const void* data, std::size_t size, steady_time now) {
  if (stage_ != stage::asking) return false;
  const history_part part = parse_history_part(data, size);
  if (!part || part.id != request_.id || parts_.count(part.index) != 0) return false;
  if (part.last) last_part_ = part.index;
  state_ = part.state;
  parts_.emplace(part.index, std::string(static_cast<const char*>(data), size));
  last_progress_ = now;
  // Indexes are unique keys, so three stored parts with 2 as both last and highest index must be
  // 0, 1 and 2, in whatever order they came.
  return last_part_ && parts_.size() == static_cast<std::size_t>(*last_part_) + 1 &&
         parts_.rbegin()->first == *last_part_;
}

std::vector<received_sample> history_fetch::samples(std::uint64_t key, channel_format_t format,
                                                    std::int32_t channels,
                                                    std::size_t& dropped) const {
  std::vector<received_sample> out;
  for (const auto& [index, bytes] : parts_) {
    const history_part part = parse_history_part(bytes.data(), bytes.size());
    for (const auto& [data, size] : part.messages) {
      parsed_message m = parse_message(data, size, key, format, channels);
      if (!m || m.kind != message_kind::samples) {
        // Adds to the caller's count, which is not zeroed here.
        ++dropped;
        continue;
      }
      for (received_sample& s : m.samples) out.push_back(std::move(s));
    }
  }
  // Parts and messages come in order; sorting guards the merge against an outlet that sent
  // them otherwise.
  std::stable_sort(out.begin(), out.end(), [](const received_sample& a, const received_sample& b) {
    return a.seq < b.seq;
  });
  return out;
}

void history_fetch::reset() noexcept {
  // state_ is left alone, so state() still answers after the fetch is over.
  stage_ = stage::idle;
  requests_ = 0;
  parts_.clear();
  last_part_.reset();
}

}  // namespace navo::detail
