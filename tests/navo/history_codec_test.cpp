// The history request and its answer, as bytes, and an inlet's side of asking.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "history_fetch.hpp"
#include "wire/history_codec.hpp"
#include "wire/sample_codec.hpp"

namespace {

using namespace navo::detail;

// Builds a complete samples message holding one float32 value on one channel, under stream key 42.
// The fetch test at the end passes the same key to accept it. The stamp follows the sequence
// number, so seq 5 gives 1005.0.
std::string one_sample_message(std::uint64_t seq, float value) {
  message_builder b(message_kind::samples, navo::channel_format_t::float32, 1, 42, seq);
  b.add_sample(1000.0 + static_cast<double>(seq), navo::detail::value_kind::float32, &value);
  return b.take();
}

TEST(history_codec, a_request_round_trips_and_a_malformed_one_is_refused) {
  history_request asked;
  asked.mode = history_mode::since;
  asked.from_seq = 7;
  asked.until_seq = 90;
  asked.since = 1234.5;
  // All eight bytes of the id differ, so a swapped or dropped byte would show in the comparison.
  // 1234.5 above is exact in binary, which is why it can be compared with plain equality.
  asked.id = 0x1122334455667788ull;
  const std::string bytes = encode_history_request(asked);
  ASSERT_EQ(bytes.size(), history_request_bytes);
  const auto back = parse_history_request(bytes.data(), bytes.size());
  ASSERT_TRUE(back) << back.description();
  EXPECT_EQ(back.mode, asked.mode);
  EXPECT_EQ(back.from_seq, 7u);
  EXPECT_EQ(back.until_seq, 90u);
  EXPECT_EQ(back.since, 1234.5);
  EXPECT_EQ(back.id, asked.id);

  struct case_t {
    const char* what;
    std::size_t offset;
    char byte;
  };
  // Each case overwrites one byte of a valid request, so a refusal can only come from that byte.
  // In the last one, from_seq goes from 7 to 2^56 + 7, far past until_seq, which stays 90.
  const case_t cases[] = {
      {"another format version", 0, 2},
      {"an unknown mode", 1, 3},
      {"a reserved byte", 4, 1},
      {"from past until", 15, 1},  // from_seq's top byte
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = bytes;
    bad[c.offset] = c.byte;
    EXPECT_FALSE(parse_history_request(bad.data(), bad.size()));
  }
  // The size must match exactly: one byte short and one byte over are both refused.
  EXPECT_FALSE(parse_history_request(bytes.data(), bytes.size() - 1));
  EXPECT_FALSE(parse_history_request((bytes + "x").data(), bytes.size() + 1));
}

TEST(history_codec, an_answer_splits_into_parts_that_carry_every_message_in_order) {
  std::vector<std::string> messages;
  // Large enough that a few fill a part.
  for (std::uint64_t seq = 0; seq < 40; ++seq) {
    message_builder b(message_kind::samples, navo::channel_format_t::int8, 100000, 42, seq);
    // The fill value is the sequence number, 0 to 39, which fits an int8 and makes every message
    // different, so the final comparison also catches swapped or repeated ones.
    const std::vector<std::int8_t> values(100000, static_cast<std::int8_t>(seq));
    b.add_sample(1.0, navo::detail::value_kind::int8, values.data());
    messages.push_back(b.take());
  }
  // Pointers are taken only after the last push_back, since a growing vector would move its
  // strings and leave earlier pointers dangling.
  std::vector<const std::string*> chosen;
  for (const std::string& m : messages) chosen.push_back(&m);
  history_state state;
  state.oldest_kept = 3;
  state.asked_from = 1;
  const std::vector<std::string> parts = encode_history_answer(77, state, chosen);
  ASSERT_GT(parts.size(), 1u);
  std::vector<std::string> back;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A part may run over history_part_bytes, but by no more than one message.
    EXPECT_LE(parts[i].size(), history_part_bytes + messages[0].size());
    const history_part p = parse_history_part(parts[i].data(), parts[i].size());
    ASSERT_TRUE(p) << p.description();
    EXPECT_EQ(p.id, 77u);
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.last, i + 1 == parts.size());
    EXPECT_EQ(p.state.oldest_kept, 3u);
    EXPECT_EQ(p.state.asked_from, 1u);
    for (const auto& [data, size] : p.messages) {
      back.emplace_back(reinterpret_cast<const char*>(data), size);
    }
  }
  EXPECT_EQ(back, messages);
}

TEST(history_codec, a_damaged_part_is_dropped_whole) {
  const std::string m = one_sample_message(5, 2.5f);
  // The same message goes in twice, so some damaged copies below still begin with an intact one.
  const std::vector<std::string> parts = encode_history_answer(9, history_state{}, {&m, &m});
  ASSERT_EQ(parts.size(), 1u);
  const std::string& good = parts[0];
  ASSERT_TRUE(parse_history_part(good.data(), good.size()));
  struct case_t {
    const char* what;
    std::string bytes;
  };
  std::string other_version = good, unknown_flag = good, long_length = good, many = good;
  other_version[0] = 2;
  // Setting the top bit with an OR keeps the flags already there, so only the unknown one can
  // cause the refusal.
  unknown_flag[1] = static_cast<char>(unknown_flag[1] | 0x80);
  long_length[history_reply_header_bytes] = static_cast<char>(0xFF);
  many[4] = static_cast<char>(0xFF);
  const case_t cases[] = {
      {"truncated header", good.substr(0, 20)},
      {"truncated message", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"another format version", other_version},
      {"an unknown flag", unknown_flag},
      {"a length past the end", long_length},
      {"more messages than bytes", many},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const history_part p = parse_history_part(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(p);
    // Cutting the last byte damages just the second message, yet the first must not be handed out
    // either.
    EXPECT_TRUE(p.messages.empty());
  }
}

}  // namespace

namespace {

TEST(history_fetch, asks_again_when_an_answer_stalls_and_gives_up_on_an_outlet_that_never_answers) {
  history_fetch fetch(navo::history::all());
  EXPECT_FALSE(fetch.begin(102)) << "an outlet before history is not asked";
  ASSERT_TRUE(fetch.begin(103));
  EXPECT_FALSE(fetch.due(steady_time{})) << "nothing is asked before the sync marker";
  fetch.marker_seen(0, 50);
  std::vector<std::uint64_t> ids;
  // Time is passed in by hand, so stalls are simulated without sleeping.
  steady_time now{};
  for (int i = 0; i < history_fetch::max_requests; ++i) {
    const std::optional<history_request> r = fetch.due(now);
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->until_seq, 50u);
    ids.push_back(r->id);
    // Half a stall after a request it is too early both to ask again and to give up; the next
    // request comes due at the full stall_after.
    EXPECT_FALSE(fetch.due(now + history_fetch::stall_after / 2));
    EXPECT_FALSE(fetch.gave_up(now + history_fetch::stall_after / 2));
    now += history_fetch::stall_after;
  }
  EXPECT_NE(ids.front(), ids.back());
  // The loop left now one full stall_after past the last allowed request, so that one has gone
  // unanswered too.
  EXPECT_FALSE(fetch.due(now));
  EXPECT_TRUE(fetch.gave_up(now));
  EXPECT_FALSE(fetch.pending());
}

TEST(history_fetch, takes_only_the_parts_of_the_current_request_and_is_whole_with_the_last) {
  history_fetch fetch(navo::history::all());
  ASSERT_TRUE(fetch.begin(103));
  fetch.marker_seen(0, 10);
  const std::optional<history_request> r = fetch.due(steady_time{});
  ASSERT_TRUE(r);
  const std::string m = one_sample_message(4, 1.5f);
  // An id one higher than the current request's marks this part as belonging to another request,
  // though it is otherwise well formed.
  const std::string stale = encode_history_answer(r->id + 1, history_state{}, {&m})[0];
  const steady_time later = steady_time{} + std::chrono::milliseconds(100);
  EXPECT_FALSE(fetch.take(stale.data(), stale.size(), later));
  // One small message fits in a single part, which is therefore both the first and the last of its
  // answer.
  const std::string part = encode_history_answer(r->id, history_state{}, {&m})[0];
  ASSERT_TRUE(fetch.take(part.data(), part.size(), later));
  std::size_t dropped = 0;
  const std::vector<received_sample> got =
      fetch.samples(42, navo::channel_format_t::float32, 1, dropped);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 4u);
  EXPECT_EQ(dropped, 0u);
  // A message of another stream inside an answer is left out and counted.
  EXPECT_TRUE(fetch.samples(43, navo::channel_format_t::float32, 1, dropped).empty());
  EXPECT_EQ(dropped, 1u);
}

}  // namespace
