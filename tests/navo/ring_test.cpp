// The queue the outlet's history keeps its messages in: in order across wrapping and growing.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "ring.hpp"

namespace {

TEST(ring, keeps_the_order_of_a_queue_while_it_wraps_around_and_grows) {
  navo::detail::ring<std::string> r;
  std::deque<std::string> expected;
  // Uneven runs of pushes and pops, so that growing finds the front anywhere in the block.
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < round % 7 + 3; ++k) {
      r.push_back(std::to_string(next));
      expected.push_back(std::to_string(next++));
    }
    for (int k = 0; k < round % 5 && !expected.empty(); ++k) {
      EXPECT_EQ(r.front(), expected.front());
      r.pop_front();
      expected.pop_front();
    }
    ASSERT_EQ(r.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(r[i], expected[i]) << i;
  }
  while (!r.empty()) r.pop_front();
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
