// The program's conversions, in process.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "description.hpp"
#include "format_number.hpp"
#include "navo/stream_info.hpp"
#include "sensor/joints.hpp"
#include "sensor_stream.hpp"
#include "skeleton_sample.hpp"

namespace {

using orvessa::format_number;
using orvessa::source_identifier;

TEST(format_number, writes_floats_to_nine_digits_and_integers_plainly) {
  struct case_t {
    float value;
    const char* text;
  };
  // 45.6 is the row that shows the digits: the nearest float is about 45.59999847, which reads
  // 45.5999985 at nine significant digits. The other values are exact in binary, so they print
  // short, with no trailing zeros.
  const case_t floats[] = {{70.f, "70"}, {58.5f, "58.5"}, {45.6f, "45.5999985"}, {-0.25f, "-0.25"}};
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_number(c.value), c.text);
  }
  EXPECT_EQ(format_number(std::int32_t{0}), "0");
  EXPECT_EQ(format_number(std::int32_t{19}), "19");
  // The minimum is written as a subtraction because 2147483648 does not fit a 32-bit int, so a
  // minus sign in front of it would apply to a literal of a wider type.
  EXPECT_EQ(format_number(std::int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(format_number(std::int32_t{1234567}), "1234567") << "no digit grouping";
}

TEST(source_identifier, is_the_converted_bytes_cut_to_1024) {
  struct case_t {
    std::wstring wide;
    std::string narrow;
  };
  // Lengths 1023, 1024 and 1025 bracket the limit: two pass whole, the third loses one character.
  // The last row puts in 5001 characters and keeps the x with 1023 d's, so it is the front that
  // survives.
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

TEST(source_identifier, of_no_string_is_empty) {
  EXPECT_EQ(source_identifier(nullptr), "");
}

TEST(source_identifier, that_the_locale_cannot_convert_raises_the_length_error) {
  // The program never sets a locale, so it converts in "C", where only ASCII converts.
  for (const wchar_t* id : {L"Kamera-\u00dc", L"\u4e2d", L"ok-then-\u00e9"}) {
    // A written-out try lets the message be compared as well as the type. ADD_FAILURE does not
    // leave the loop, so the remaining strings are still tried.
    try {
      (void)source_identifier(id);
      ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "basic_string::_M_create");
    }
  }
}

// The joint table and the description name the same joints: marker i is joint i by name and id,
// each joint's four channels in a block name it as their marker, and each label leads back to
// its joint (exactly: the table is not case-blind).
TEST(joint_table, names_the_description_markers_and_channels_in_index_order) {
  using orvessa::sensor::joint_index;
  using orvessa::sensor::joint_name;
  using orvessa::sensor::joint_named;
  navo::stream_info info("Orvessa0", "Mocap", orvessa::sample_channel_count, 30.0,
                         navo::channel_format_t::float32, "joint-table");
  orvessa::describe_skeleton_stream(info);

  std::size_t i = 0;
  for (auto m = info.desc().child("setup").child("markers").child("marker"); m;
       m = m.next_sibling("marker"), ++i) {
    // This has to be an ASSERT: i indexes all_joints next, and a surplus marker must end the test
    // before it reads past the table.
    ASSERT_LT(i, orvessa::sensor::joint_count);
    const auto joint = orvessa::sensor::all_joints[i];
    EXPECT_STREQ(m.child_value("label").c_str(), joint_name(joint));
    EXPECT_EQ(m.child_value("id"), std::to_string(joint_index(joint)));
    EXPECT_EQ(joint_named(m.child_value("label")), joint);
  }
  // The check in the loop catches too many markers, this one too few, including none at all, when
  // the loop body never runs.
  EXPECT_EQ(i, orvessa::sensor::joint_count);

  std::vector<std::string> markers;
  for (auto c = info.desc().child("channels").child("channel"); c; c = c.next_sibling("channel")) {
    // Each channel adds an entry, with or without a marker of its own, so a position in the vector
    // is the channel number.
    markers.push_back(c.child_value("marker"));
  }
  ASSERT_EQ(markers.size(), static_cast<std::size_t>(orvessa::sample_channel_count));
  for (std::int32_t b = 0; b < orvessa::block_count; ++b) {
    for (const auto joint : orvessa::sensor::all_joints) {
      for (std::size_t k = 0; k < 4; ++k) {
        // Block offset, then four channels a joint, then k. With 82 channels a block, joint 3 and
        // k = 2 in the second block give 82 + 12 + 2 = 96.
        const auto channel =
            static_cast<std::size_t>(b * orvessa::block_channel_count) + 4 * joint_index(joint) + k;
        EXPECT_EQ(markers[channel], joint_name(joint)) << "channel " << channel;
      }
    }
  }

  // Near misses: wrong case, a channel label with its axis suffix, and no text.
  EXPECT_EQ(joint_named("head"), std::nullopt);
  EXPECT_EQ(joint_named("Head_X"), std::nullopt);
  EXPECT_EQ(joint_named(""), std::nullopt);
}

}  // namespace
