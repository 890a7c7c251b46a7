// The program's conversions, in process.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "format_number.hpp"
#include "sensor_stream.hpp"

namespace {

using orvessa::format_number;
using orvessa::source_identifier;

TEST(format_number, writes_floats_to_nine_digits_and_integers_plainly) {
  struct case_t {
    float value;
    const char* text;
  };
  // 70, 58.5 and -0.25 are exact in binary, so nine digits add nothing to them. The float nearest
  // to 45.6 is about 45.59999847, which reads 45.5999985 at nine digits.
  const case_t floats[] = {{70.f, "70"}, {58.5f, "58.5"}, {45.6f, "45.5999985"}, {-0.25f, "-0.25"}};
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_number(c.value), c.text);
  }
  EXPECT_EQ(format_number(std::int32_t{0}), "0");
  EXPECT_EQ(format_number(std::int32_t{19}), "19");
  // Written as a subtraction because 2147483648 alone does not fit an int.
  EXPECT_EQ(format_number(std::int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(format_number(std::int32_t{1234567}), "1234567") << "no digit grouping";
}

TEST(source_identifier, is_the_converted_bytes_cut_to_1024) {
  struct case_t {
    std::wstring wide;
    std::string narrow;
  };
  // The lengths sit on both sides of the limit: 1023 and 1024 come back whole, 1025 loses one
  // character. The last case is 5001 long and keeps its leading "x", so the cut is at the end.
  const case_t cases[] = {
      {L"", ""},
      {L"sensor-7", "sensor-7"},
      {std::wstring(1023, L'a'), std::string(1023, 'a')},
      {std::wstring(1024, L'b'), std::string(1024, 'b')},
      {std::wstring(1025, L'c'), std::string(1024, 'c')},
      {L"x" + std::wstring(5000, L'd'), "x" + std::string(1023, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wide.size());
    EXPECT_EQ(source_identifier(c.wide.c_str()), c.narrow);
  }
}

TEST(source_identifier, of_no_string_is_empty) { EXPECT_EQ(source_identifier(nullptr), ""); }

TEST(source_identifier, that_the_locale_cannot_convert_raises_the_length_error) {
  // The program never sets a locale, so it converts in "C", where only ASCII converts.
  for (const wchar_t* id : {L"Kamera-\u00dc", L"\u4e2d", L"ok-then-\u00e9"}) {
    try {
      (void)source_identifier(id);
      // Records the failure without leaving the loop, so the remaining identifiers are still
      // tried.
      ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "basic_string::_M_create");
    }
  }
}

}  // namespace
