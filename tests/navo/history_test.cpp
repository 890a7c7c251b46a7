// History for late consumers, between an outlet and inlets on loopback: what a consumer that
// connects late receives, in order, and what it counts as missed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "navo/navo.hpp"
#include "stream_info_impl.hpp"
#include "support.hpp"

namespace {

using navo_test::find_one;
using navo_test::unique_name;
using navo_test::wait_until;

// A one-channel message on the wire: header, stamp, value.
constexpr std::int64_t message_bytes = 24 + 8 + 4;

// Pulls until `count` samples came or none comes within 10 s; returns their values.
std::vector<float> pull_values(navo::stream_inlet& inlet, std::size_t count) {
  // Each wait has its own 10 s limit. A wait that runs out returns 0.0 and ends the loop, so a
  // missing sample shows as a shorter vector in the caller's comparison and not as a hang.
  std::vector<float> values;
  std::vector<float> got;
  while (values.size() < count && inlet.pull_sample(got, 10.0) != 0.0) values.push_back(got[0]);
  return values;
}

// The range is half open: counting(0, 3) gives 0, 1, 2. Whole numbers of this size are exact in a
// float, so the tests can compare with plain equality.
std::vector<float> counting(int from, int to) {
  std::vector<float> v;
  for (int k = from; k < to; ++k) v.push_back(float(k));
  return v;
}

// Value k carries the stamp 1000.0 + k, which ties a start time to a value: history::since(1095.0)
// begins at the sample 95.
void push_counting(navo::stream_outlet& outlet, int from, int to) {
  for (int k = from; k < to; ++k) outlet.push_sample(std::vector<float>{float(k)}, 1000.0 + k);
}

TEST(history,
     a_late_consumer_gets_the_stream_from_its_first_sample_then_live_without_gap_or_repeat) {
  const std::string name = unique_name("hist");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 1000.0));
  push_counting(outlet, 0, 100);
  navo::stream_inlet inlet(find_one(name), 360, true, navo::history::all());
  // The producer goes on pushing while the inlet connects and its history comes, so live
  // samples arrive before, during and after the answer.
  auto opened = std::async(std::launch::async, [&] { inlet.open_stream(10.0); });
  int next = 100;
  // wait_for with zero only polls, so pushing never pauses for the inlet. The bound of 50000 ends
  // the loop even if opening takes long.
  while (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready && next < 50000) {
    outlet.push_sample(std::vector<float>{float(next)}, 1000.0 + next);
    ++next;
  }
  // Rethrows here whatever open_stream threw on the other thread, and ends that thread's use of
  // the inlet before this one pulls from it.
  opened.get();
  // Pushed once the stream is open, so a live part of 100 samples exists even if the loop above
  // never ran.
  push_counting(outlet, next, next + 100);
  next += 100;
  // The values are consecutive, so a gap or a repeat breaks the equality at its position. A
  // surplus sample at the end would show in samples_available below.
  EXPECT_EQ(pull_values(inlet, static_cast<std::size_t>(next)), counting(0, next));
  EXPECT_EQ(inlet.lost_samples(), 0u);
  EXPECT_EQ(inlet.missed_before_first(), 0u);
  EXPECT_EQ(inlet.samples_available(), 0u);
}

TEST(history, beyond_the_bound_the_oldest_kept_comes_first_and_the_rest_count_as_missed) {
  struct case_t {
    const char* what;
    navo::history ask;
    float first;
    // Counts the samples that were asked for but no longer kept. Since 1050.0 asks from value 50
    // on, and the oldest kept is 90, so 50 to 89 are missed: 40. Asking for everything misses 0 to
    // 89: 90.
    std::uint64_t missed;
  };
  // The outlet keeps 10 messages of one sample: 90 to 99 of 0 to 99.
  const case_t cases[] = {
      {"everything kept", navo::history::all(), 90.0f, 90},
      {"since a time that is no longer kept", navo::history::since(1050.0), 90.0f, 40},
      {"since a time still kept", navo::history::since(1095.0), 95.0f, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("bound");
    // The byte bound is the one that takes effect: a message has 24 + 8 + 4 = 40 bytes, so 400
    // bytes hold ten.
    navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0), 0, 360,
                               navo::history_limit{60.0, 10 * message_bytes});
    push_counting(outlet, 0, 100);
    navo::stream_inlet inlet(find_one(name), 360, true, c.ask);
    inlet.open_stream(10.0);
    push_counting(outlet, 100, 110);
    const auto first = static_cast<int>(c.first);
    // Kept and live samples must join: first = 95 expects 15 values, 95 to 99 from the history and
    // 100 to 109 live.
    EXPECT_EQ(pull_values(inlet, static_cast<std::size_t>(110 - first)), counting(first, 110));
    EXPECT_EQ(inlet.missed_before_first(), c.missed);
    EXPECT_EQ(inlet.lost_samples(), c.missed);
  }
}

TEST(history,
     an_inlet_that_asks_nothing_or_an_outlet_before_history_gives_samples_from_the_connection) {
  const std::string name = unique_name("nohist");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  push_counting(outlet, 0, 20);
  navo::stream_info older = find_one(name);
  // Only the declaration given to the inlet is changed; the running outlet stays as it is. The
  // inlet has to judge by the announced version.
  navo::detail_access::impl(older).version = 102;
  struct case_t {
    const char* what;
    navo::stream_info info;
    navo::history ask;
  };
  const case_t cases[] = {
      {"no history asked", find_one(name), navo::history::none()},
      {"an outlet of protocol 1.02 asked", older, navo::history::all()},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    navo::stream_inlet inlet(c.info, 360, true, c.ask);
    inlet.open_stream(10.0);
    // Both cases use the same outlet. History sent in spite of the case would put 0 in front of
    // 500 and fail the comparison.
    outlet.push_sample(std::vector<float>{500.0f}, 1500.0);
    EXPECT_EQ(pull_values(inlet, 1), std::vector<float>{500.0f});
    // The 20 samples pushed earlier are not a loss, since no history was requested from this
    // outlet.
    EXPECT_EQ(inlet.lost_samples(), 0u);
    EXPECT_EQ(inlet.missed_before_first(), 0u);
  }
}

TEST(history, an_outlet_keeping_none_gives_nothing_before_the_connection_and_says_it_was_missed) {
  const std::string name = unique_name("none");
  // A first bound of zero is valid and keeps nothing, unlike the negative one refused in the last
  // test.
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0), 0, 360,
                             navo::history_limit{0.0, {}});
  push_counting(outlet, 0, 30);
  navo::stream_inlet inlet(find_one(name), 360, true, navo::history::all());
  inlet.open_stream(10.0);
  push_counting(outlet, 30, 40);
  EXPECT_EQ(pull_values(inlet, 10), counting(30, 40));
  // The inlet asked for everything, so all of 0 to 29 count, and they enter lost_samples as well.
  EXPECT_EQ(inlet.missed_before_first(), 30u);
  EXPECT_EQ(inlet.lost_samples(), 30u);
}

TEST(history, after_a_restart_the_recovered_inlet_gets_the_new_producer_from_its_first_sample) {
  const std::string name = unique_name("restart");
  const navo::stream_info declared(name, "Test", 1, 100.0, navo::channel_format_t::float32,
                                   unique_name("source"));
  auto outlet = std::make_optional<navo::stream_outlet>(declared);
  navo::stream_inlet inlet(find_one(name), 360, true, navo::history::all());
  inlet.open_stream(10.0);
  push_counting(*outlet, 0, 5);
  // Takes everything from the first producer, so that later pulls can only return samples of the
  // second.
  ASSERT_EQ(pull_values(inlet, 5), counting(0, 5));
  outlet.reset();
  // The second outlet must appear only after the inlet has noticed the end of the first, or it
  // could count as one that ran alongside.
  ASSERT_TRUE(wait_until([&] { return inlet.ended(); }));
  // The new producer pushes before the inlet found it: its history brings those samples.
  outlet.emplace(declared);
  push_counting(*outlet, 100, 120);
  ASSERT_TRUE(wait_until([&] { return inlet.recoveries() == 1; }));
  push_counting(*outlet, 120, 130);
  // 20 samples come from the new outlet's history and 10 live. Nothing counts as lost, so the
  // change of producer is not taken for a gap.
  EXPECT_EQ(pull_values(inlet, 30), counting(100, 130));
  EXPECT_EQ(inlet.lost_samples(), 0u);
  EXPECT_EQ(inlet.missed_before_first(), 0u);
}

TEST(history, bad_bounds_and_starts_are_refused) {
  const navo::stream_info declared(unique_name("bad"), "Test", 1, 100.0);
  EXPECT_THROW(navo::stream_outlet(declared, 0, 360, navo::history_limit{-1.0, {}}),
               std::invalid_argument);
  EXPECT_THROW(navo::stream_outlet(declared, 0, 360, navo::history_limit{{}, -5}),
               std::invalid_argument);
  // Every ordered comparison with NaN is false, so no stamp could be found at or after such a
  // start.
  EXPECT_THROW(navo::stream_inlet(declared, 360, true, navo::history::since(std::nan(""))),
               std::invalid_argument);
}

}  // namespace
