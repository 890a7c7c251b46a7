/*
 * Checks how a queue of numbered samples keeps their order and counts what was lost. Numbers go in
 * by push, next_is or hand_out_directly; drain then shows what is delivered, and lost() what is
 * missing. The later tests put the queue on hold, let live samples collect behind it, and end the
 * hold by merging a history or by releasing them without one. Only a sample's number is set, since
 * the checks look at nothing else.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "sample_queue.hpp"

namespace {

using navo::detail::received_sample;
using navo::detail::sample_queue;

received_sample numbered(std::uint64_t seq) {
  received_sample s;
  s.seq = seq;
  return s;
}

// Empties the queue from its front, so the result is the delivery order. Held samples do not come
// out, because empty() is true while a hold lasts; lost() can still be read afterwards.
std::vector<std::uint64_t> drain(sample_queue& q) {
  std::vector<std::uint64_t> seqs;
  while (!q.empty()) seqs.push_back(q.pop().seq);
  return seqs;
}

TEST(sample_queue, counts_gaps_and_overflow_as_lost_and_passes_repeats_over) {
  struct case_t {
    const char* what;
    std::size_t capacity;
    std::vector<std::uint64_t> pushed;
    std::vector<std::uint64_t> kept;
    std::uint64_t lost;
  };
  // A full queue lets its oldest sample go and counts it as lost: with capacity 2 and 0, 3, 4
  // pushed, the gap loses 1 and 2, then 4 pushes 0 out, which makes 3.
  const case_t cases[] = {
      {"in order", 8, {5, 6, 7}, {5, 6, 7}, 0},  // the first number heard starts the count
      {"a gap", 8, {0, 1, 4, 5}, {0, 1, 4, 5}, 2}, {"repeats", 8, {0, 1, 1, 0, 2}, {0, 1, 2}, 0},
      {"full", 2, {0, 1, 2, 3, 4}, {3, 4}, 3},     {"full after a gap", 2, {0, 3, 4}, {3, 4}, 3},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    sample_queue q(c.capacity);
    for (std::uint64_t seq : c.pushed) q.push(numbered(seq));
    EXPECT_EQ(drain(q), c.kept);
    EXPECT_EQ(q.lost(), c.lost);
  }
}

TEST(sample_queue, a_sample_goes_to_a_caller_directly_only_when_nothing_waits_before_it) {
  sample_queue q(8);
  EXPECT_TRUE(q.hand_out_directly(0));
  q.push(numbered(1));
  EXPECT_FALSE(q.hand_out_directly(2));  // 1 is older and waits
  EXPECT_EQ(drain(q), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(q.hand_out_directly(1));  // a repeat
  // The refused 2 was not counted as received, so handing out 4 after 1 adds both 2 and 3 to the
  // losses.
  EXPECT_TRUE(q.hand_out_directly(4));
  EXPECT_EQ(q.lost(), 2u);
  // A heartbeat names the next number: what it skipped is lost, what it names is not.
  q.next_is(7);
  EXPECT_EQ(q.lost(), 4u);
  q.push(numbered(7));
  EXPECT_EQ(q.lost(), 4u);
}

TEST(sample_queue, a_closed_stream_or_a_new_outlet_restarts_the_count_as_asked) {
  struct case_t {
    const char* what;
    void (*restart)(sample_queue&);
    std::uint64_t lost;
  };
  // The rows differ in how the number 3 counts after 0 to 9. With a new outlet on an open stream
  // the count starts at zero, so 0, 1 and 2 are lost; the other two take 3 as the first number
  // heard.
  const case_t cases[] = {
      {"closed and reopened", [](sample_queue& q) { q.forget_numbering(); }, 0},
      {"new outlet, stream was open", [](sample_queue& q) { q.follow_new_outlet(true); }, 3},
      {"new outlet, stream was closed", [](sample_queue& q) { q.follow_new_outlet(false); }, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    sample_queue q(16);
    for (std::uint64_t seq = 0; seq < 10; ++seq) q.push(numbered(seq));
    c.restart(q);
    q.push(numbered(3));  // below what was heard: after a restart it is new
    EXPECT_EQ(drain(q).back(), 3u);
    EXPECT_EQ(q.lost(), c.lost);
  }
}

}  // namespace

namespace {

std::vector<received_sample> numbered_list(const std::vector<std::uint64_t>& seqs) {
  std::vector<received_sample> out;
  for (std::uint64_t s : seqs) out.push_back(numbered(s));
  return out;
}

TEST(sample_queue, a_history_goes_before_the_live_samples_held_for_it_without_repeat_or_gap) {
  struct case_t {
    const char* what;
    std::vector<std::uint64_t> before;  // taken from this outlet before the connection
    std::vector<std::uint64_t> live;    // arrived while the history was awaited
    std::uint64_t marker;               // the sync marker's next number
    std::vector<std::uint64_t> kept;    // the history's answer
    bool count_from_zero;
    std::vector<std::uint64_t> delivered;
    std::uint64_t missed;
    std::uint64_t lost;
  };
  const case_t cases[] = {
      {"all kept, live from the marker", {}, {3, 4}, 3, {0, 1, 2}, true, {0, 1, 2, 3, 4}, 0, 0},
      {"the answer overlaps the live samples",
       {},
       {2, 3},
       2,
       {0, 1, 2, 3},
       true,
       {0, 1, 2, 3},
       0,
       0},
      {"the oldest were no longer kept", {}, {5}, 5, {3, 4}, true, {3, 4, 5}, 3, 3},
      {"nothing kept", {}, {5}, 5, {}, true, {5}, 5, 5},
      {"nothing live yet", {}, {}, 3, {1, 2}, true, {1, 2}, 1, 1},
      {"a window asked: the count starts at the first",
       {},
       {9},
       9,
       {6, 7, 8},
       false,
       {6, 7, 8, 9},
       0,
       0},
      {"a reconnection fills the gap and passes over what was taken",
       {0, 1, 2},
       {7},
       7,
       {1, 2, 3, 4, 5, 6},
       false,
       {3, 4, 5, 6, 7},
       0,
       0},
      {"a reconnection whose gap was partly kept",
       {0, 1, 2},
       {7},
       7,
       {5, 6},
       false,
       {5, 6, 7},
       2,
       2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    sample_queue q(64);
    // Pushed and drained, these count as delivered: the numbering goes on after them, and a
    // history must not bring them again.
    for (std::uint64_t s : c.before) q.push(numbered(s));
    (void)drain(q);
    q.hold();
    for (std::uint64_t s : c.live) q.push(numbered(s));
    q.next_is(c.marker);
    EXPECT_TRUE(q.empty()) << "live samples wait for the history";
    EXPECT_FALSE(q.hand_out_directly(c.marker));
    // With 0 given, everything from number 0 on is owed: marker 5 with 3 and 4 kept misses 0, 1
    // and 2. Without a value the count starts at the history's first sample, or after the last one
    // taken: 0 to 2 taken with 5 and 6 kept misses 3 and 4.
    const std::optional<std::uint64_t> from =
        c.count_from_zero ? std::optional<std::uint64_t>(0) : std::nullopt;
    EXPECT_EQ(q.merge_history(numbered_list(c.kept), from), c.missed);
    EXPECT_FALSE(q.holding());
    EXPECT_EQ(drain(q), c.delivered);
    EXPECT_EQ(q.lost(), c.lost);
  }
}

TEST(sample_queue, without_an_answer_the_held_samples_go_on_as_received) {
  sample_queue q(64);
  q.hold();
  q.push(numbered(4));
  q.push(numbered(5));
  q.release_held();
  EXPECT_EQ(drain(q), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(q.lost(), 0u);
  // A history that comes after that is not merged.
  EXPECT_EQ(q.merge_history(numbered_list({0, 1}), 0), 0u);
  EXPECT_TRUE(q.empty());
}

}  // namespace
