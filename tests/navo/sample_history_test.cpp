// What an outlet keeps for late consumers, and what it answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sample_history.hpp"
#include "wire/history_codec.hpp"

namespace {

using namespace navo::detail;

constexpr std::uint32_t off_host = 0x0A000002;  // 10.0.0.2

// Returns the instant local_clock() tells as `seconds`.
steady_time at(double seconds) {
  return steady_time(steady_duration(seconds));
}

// A message of `size` bytes whose header names its first sample.
std::string message_of(std::uint64_t seq, std::size_t size) {
  std::string m(size, '\0');
  for (int i = 0; i < 8; ++i) m[16 + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  return m;
}

std::uint64_t first_seq_of(const unsigned char* message) {
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq |= std::uint64_t{message[16 + i]} << (8 * i);
  return seq;
}

struct answered {
  std::vector<std::uint64_t> firsts;
  history_state state;
};

answered ask(sample_history& h, const history_request& r, std::uint64_t next_seq, double now,
             std::uint32_t asker = 0x7F000001,
             answer_budget::clock::time_point budget_at = answer_budget::clock::now()) {
  answered out;
  for (const std::string& part : h.answer(r, next_seq, at(now), asker, budget_at)) {
    const history_part p = parse_history_part(part.data(), part.size());
    EXPECT_TRUE(p) << p.description();
    out.state = p.state;
    for (const auto& [data, size] : p.messages) out.firsts.push_back(first_seq_of(data));
  }
  return out;
}

history_request everything(std::uint64_t until) {
  history_request r;
  r.until_seq = until;
  return r;
}

TEST(sample_history, keeps_what_its_seconds_and_bytes_allow_and_answers_the_numbers_asked) {
  sample_history h(history_bounds{2.0, 500});
  // Ten messages of 100 bytes, one sample each, sent half a second apart.
  for (std::uint64_t k = 0; k < 10; ++k) {
    h.keep(message_of(k, 100), k, 1, 100.0 + static_cast<double>(k),
           at(0.5 * static_cast<double>(k)));
  }
  // 500 bytes hold 5 messages, 2 seconds at 4.5 s hold those sent from 2.5 s on: 5 to 9.
  EXPECT_EQ(h.messages(), 5u);
  answered all = ask(h, everything(10), 10, 4.5);
  EXPECT_EQ(all.firsts, (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(all.state.oldest_kept, 5u);
  EXPECT_EQ(all.state.asked_from, 0u);
  // Only the numbers asked for; a second later, what the seconds no longer hold is gone.
  history_request window = everything(8);
  window.from_seq = 6;
  EXPECT_EQ(ask(h, window, 10, 4.5).firsts, (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(ask(h, everything(10), 10, 5.5).firsts, (std::vector<std::uint64_t>{7, 8, 9}));
}

TEST(sample_history, a_request_from_a_time_learns_where_that_time_began_kept_or_not) {
  sample_history h(history_bounds{60.0, 500});
  for (std::uint64_t k = 0; k < 10; ++k) {
    h.keep(message_of(k, 100), k, 1, 100.0 + static_cast<double>(k), at(0.0));
  }
  struct case_t {
    double since;
    std::vector<std::uint64_t> sent;
    std::uint64_t asked_from;
  };
  const case_t cases[] = {
      {107.0, {7, 8, 9}, 7},        // kept
      {103.0, {5, 6, 7, 8, 9}, 3},  // let go: 3 and 4 were asked for and are missing
      {50.0, {5, 6, 7, 8, 9}, 0},   // before the first
      {200.0, {}, 10},              // after the last: the next one
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.since);
    history_request r = everything(10);
    r.mode = history_mode::since;
    r.since = c.since;
    const answered a = ask(h, r, 10, 0.0);
    EXPECT_EQ(a.firsts, c.sent);
    EXPECT_EQ(a.state.asked_from, c.asked_from);
  }
}

TEST(sample_history, answers_beyond_the_budget_go_unanswered_until_it_refills) {
  // A megabyte kept: an asker off this host may have two at once, then one every 4 seconds.
  sample_history h(history_bounds{60.0, 1u << 20});
  for (std::uint64_t k = 0; k < 4; ++k) h.keep(message_of(k, 250000), k, 1, 1.0, at(0.0));
  const auto t0 = answer_budget::clock::now();
  EXPECT_EQ(ask(h, everything(4), 4, 0.0, off_host, t0).firsts.size(), 4u);
  EXPECT_EQ(ask(h, everything(4), 4, 0.0, off_host, t0).firsts.size(), 4u);
  EXPECT_TRUE(h.answer(everything(4), 4, at(0.0), off_host, t0).empty());
  EXPECT_EQ(ask(h, everything(4), 4, 0.0, off_host, t0 + std::chrono::seconds(4)).firsts.size(),
            4u);
  // Another asker has a budget of its own; all of them together, a larger one.
  EXPECT_EQ(ask(h, everything(4), 4, 0.0, off_host + 1, t0).firsts.size(), 4u);
}

TEST(sample_history, an_outlet_keeping_nothing_answers_with_where_it_stands) {
  sample_history h(history_bounds{0.0, 1000});
  h.keep(message_of(0, 100), 0, 1, 1.0, at(0.0));
  const answered a = ask(h, everything(1), 1, 0.0);
  EXPECT_TRUE(a.firsts.empty());
  EXPECT_EQ(a.state.oldest_kept, 1u);
}

}  // namespace
