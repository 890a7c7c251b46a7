// The runtimes' one reader and one writer of number text: what each rule for a value out of
// range takes and refuses, for every reader that uses it (settings and recordings refuse, BVH
// reads an underflow as zero, the fake's scripts keep whatever the C library makes of it).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "number_text.hpp"

namespace {

using orvessa::sensor::number_text;
using orvessa::sensor::out_of_range;
using orvessa::sensor::read_integer;
using orvessa::sensor::read_number;

TEST(number_text, reads_whole_number_texts_by_each_rule_for_values_out_of_range) {
  const double none = std::numeric_limits<double>::quiet_NaN();  // refused
  const double inf = std::numeric_limits<double>::infinity();
  struct case_t {
    const char* text;
    double refuse, underflow_is_zero, keep;  // none: no number under that rule
  };
  const case_t cases[] = {
      {"2.5", 2.5, 2.5, 2.5},
      {"-0.25", -0.25, -0.25, -0.25},
      {"0x1.8p1", 3, 3, 3},  // hexadecimal, as the fake's scripts write floats
      {" 7", 7, 7, 7},       // leading white space, as strtod takes it
      {"7 ", none, none, none},
      {"1,5", none, none, none},
      {"", none, none, none},
      {"x", none, none, none},
      {"1e-400", none, 0, 0},
      {"-1e-400", none, 0, 0},
      {"1e-400x", none, none, none},  // an underflow with something after it is still no number
      {"1e400", none, none, inf},
      {"inf", none, none, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::pair<out_of_range, double> rules[] = {
        {out_of_range::refuse, c.refuse},
        {out_of_range::underflow_is_zero, c.underflow_is_zero},
        {out_of_range::keep, c.keep}};
    for (const auto& [rule, want] : rules) {
      SCOPED_TRACE(static_cast<int>(rule));
      const auto got = read_number<double>(c.text, rule);
      if (std::isnan(want)) {
        EXPECT_EQ(got, std::nullopt);
      } else {
        ASSERT_NE(got, std::nullopt);
        EXPECT_EQ(*got, want);
      }
    }
  }
  const auto nan = read_number<double>("nan", out_of_range::keep);
  ASSERT_NE(nan, std::nullopt);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(read_number<double>("nan"), std::nullopt);
}

TEST(number_text, reads_a_float_with_one_rounding_and_its_own_range) {
  // Halfway between two floats once rounded to a double first: read as a float directly, it
  // rounds up to the float above 1.
  const char* const just_above_half = "1.0000000596046447753906251";
  EXPECT_EQ(read_number<float>(just_above_half), 1.00000012f);
  EXPECT_EQ(read_number<float>("1e39"), std::nullopt);
  EXPECT_EQ(read_number<float>("1e39", out_of_range::keep), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_number<double>("1e39"), 1e39);
}

TEST(number_text, reads_integers_in_decimal_or_with_c_prefixes) {
  EXPECT_EQ(read_integer("42"), 42);
  EXPECT_EQ(read_integer("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_integer("9223372036854775808"), std::nullopt);  // one past the largest
  EXPECT_EQ(read_integer("0x10"), std::nullopt) << "base 10 stops at the x";
  EXPECT_EQ(read_integer("0x10", 0), 16);
  EXPECT_EQ(read_integer("010", 0), 8);
  EXPECT_EQ(read_integer("010"), 10);
  EXPECT_EQ(read_integer("4.0"), std::nullopt);
  EXPECT_EQ(read_integer(""), std::nullopt);
}

TEST(number_text, writes_nine_significant_digits_without_trailing_zeros) {
  struct case_t {
    double value;
    const char* text;
  };
  const case_t cases[] = {{0, "0"},
                          {3, "3"},
                          {0.8, "0.8"},
                          {0.001, "0.001"},
                          {1e-4, "0.0001"},
                          {3e-7, "3e-07"},
                          {1.0 / 3, "0.333333333"},
                          {-2.5, "-2.5"},
                          {123456789012.0, "1.23456789e+11"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
}

}  // namespace
