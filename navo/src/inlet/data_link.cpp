#include "inlet/data_link.hpp"

namespace navo::detail {

void data_link::take(taken_message& m, bool for_caller) {
  m.usable = false;
  m.one.reset();
  // An empty message is a reader_waker's, not the outlet's, and is passed over.
  if (m.raw.size() == 0) return;
  m.taken_at = steady_clock::now();
  // The outlet's goodbye does not count as hearing it alive for the recovery rule: read
  // late, it would make a successor started meanwhile look like a sibling.
  const bool goodbye =
      m.raw.data<unsigned char>()[0] == static_cast<unsigned char>(message_kind::end_of_stream);
  if (!goodbye) last_heard = m.taken_at;
  liveness->heard(m.taken_at);
  silent = false;
  m.header = read_header(m.raw.data(), m.raw.size(), key, format_, channels_);
  if (m.header.ok() && for_caller) m.one = single_sample(m.header, format_, channels_);
  if (!m.one) {
    m.parsed = parse_body(m.header, format_, channels_);
    if (!m.parsed) {
      ++dropped_messages;
      return;
    }
  }
  m.usable = true;
}

void data_link::limit_receive(std::optional<std::chrono::milliseconds> limit) {
  if (limit == receive_limit_) return;  // the same timeout pull after pull is set once
  sub->set(zmq::sockopt::rcvtimeo, limit ? static_cast<int>(limit->count()) : -1);
  receive_limit_ = limit;
}

message_effect data_link::apply_locked(stream_state& state, taken_message& m,
                                       direct_target* direct) {
  if (!m.usable) return message_effect::none;
  if (m.one) {
    if (direct != nullptr && !direct->filled && state.queue.hand_out_directly(m.one->seq)) {
      convert_values(m.one->values, format_, channels_, direct->kind, direct->out);
      direct->filled = true;
      direct->timestamp = m.one->timestamp;
      return message_effect::handed_out;
    }
    // Samples wait before it: it is queued behind them.
    m.parsed = parse_body(m.header, format_, channels_);
    m.one.reset();
  }
  parsed_message& p = m.parsed;
  if (p.kind == message_kind::samples) {
    for (received_sample& s : p.samples) state.queue.push(std::move(s));
    state.changed.notify_all();
    return message_effect::none;
  }
  state.queue.next_is(p.seq);
  if (p.kind == message_kind::sync) return message_effect::marker;
  if (p.kind == message_kind::end_of_stream) return message_effect::goodbye;
  return message_effect::none;
}

}  // namespace navo::detail
