/*
 * Builds messages in memory, reads them back, and checks that damaged or foreign bytes yield no
 * sample at all. A message_builder is fed through add_sample and gives up its bytes with take;
 * parse_message reads any such message, while single_sample reads only one lone numeric sample.
 * The values then reach the caller's type through convert_sample or convert_values. Reader and
 * builder must agree on key, format and channel count, so the refusal tests alter one of these, or
 * the bytes, and expect an empty result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wire/sample_codec.hpp"

namespace {

using namespace navo::detail;
constexpr std::uint64_t key = 0x1122334455667788ull;

// Two samples of two channels, numbered seq and seq + 1. After the header each takes 8 bytes of
// stamp and 2 * 4 of values, so 32 bytes follow it.
std::string float_message(std::uint64_t seq) {
  message_builder b(message_kind::samples, navo::channel_format_t::float32, 2, key, seq);
  const float first[] = {1.5f, -2.0f};
  const double second[] = {3.0, 4.25};  // pushed as doubles, sent as the stream's floats
  b.add_sample(10.0, value_kind::float32, first);
  b.add_sample(10.5, value_kind::double64, second);
  return b.take();
}

TEST(sample_codec, samples_round_trip_with_their_sequence_numbers) {
  const std::string bytes = float_message(41);
  const parsed_message m =
      parse_message(bytes.data(), bytes.size(), key, navo::channel_format_t::float32, 2);
  ASSERT_TRUE(m) << m.description();
  ASSERT_EQ(m.samples.size(), 2u);
  EXPECT_EQ(m.samples[0].seq, 41u);
  // The builder was given only 41. The parser numbers later samples by their place in the message,
  // as they carry a stamp and values but no number of their own.
  EXPECT_EQ(m.samples[1].seq, 42u);
  EXPECT_EQ(m.samples[1].timestamp, 10.5);
  std::vector<std::int32_t> as_ints(2);
  // Conversion happens on reading, to the type the caller asks for: 4.25 becomes 4.
  ASSERT_TRUE(convert_sample(m.samples[1], navo::channel_format_t::float32, 2, value_kind::int32,
                             as_ints.data()));
  EXPECT_EQ(as_ints, (std::vector<std::int32_t>{3, 4}));
  std::vector<std::string> as_text(2);
  // Numbers are not turned into text: the call returns false.
  EXPECT_FALSE(convert_sample(m.samples[0], navo::channel_format_t::float32, 2, value_kind::string,
                              as_text.data()));
}

TEST(sample_codec, numbers_go_on_the_wire_little_endian_whatever_the_host) {
  // Same-type values take the one-copy path; the bytes must still be the wire's.
  message_builder b(message_kind::samples, navo::channel_format_t::int32, 2, key, 0, 1);
  // Four different bytes make a wrong order visible. -2 is 0xfffffffe, so its lowest byte, fe,
  // must come first.
  const std::int32_t values[] = {0x01020304, -2};
  b.add_sample(0.0, value_kind::int32, values);
  const std::string bytes = b.take();
  // The header, one 8-byte stamp and two 4-byte values, with no padding between them.
  ASSERT_EQ(bytes.size(), header_bytes + 8 + 8);
  EXPECT_EQ(bytes.substr(header_bytes + 8), std::string("\x04\x03\x02\x01\xfe\xff\xff\xff", 8));
  const parsed_message m =
      parse_message(bytes.data(), bytes.size(), key, navo::channel_format_t::int32, 2);
  ASSERT_TRUE(m) << m.description();
  std::int32_t back[2] = {};
  ASSERT_TRUE(
      convert_sample(m.samples[0], navo::channel_format_t::int32, 2, value_kind::int32, back));
  EXPECT_EQ(back[0], values[0]);
  EXPECT_EQ(back[1], values[1]);
}

TEST(sample_codec, text_values_keep_empty_and_binary_bytes) {
  message_builder b(message_kind::samples, navo::channel_format_t::string, 3, key, 0);
  // The explicit length 3 is needed because construction from a plain literal would stop at the
  // zero byte. The empty value checks that a length of zero still takes its place among the
  // channels.
  const std::string values[] = {"", std::string("a\0b", 3), "ünï"};
  b.add_sample(1.0, value_kind::string, values);
  const std::string bytes = b.take();
  const parsed_message m =
      parse_message(bytes.data(), bytes.size(), key, navo::channel_format_t::string, 3);
  ASSERT_TRUE(m) << m.description();
  EXPECT_EQ(m.samples.at(0).strings,
            (std::vector<std::string>(std::begin(values), std::end(values))));
}

TEST(sample_codec, foreign_or_damaged_messages_are_dropped_whole) {
  const std::string good = float_message(0);
  struct case_t {
    const char* what;
    std::string bytes;
    std::uint64_t key;
    navo::channel_format_t format;
    std::int32_t channels;
  };
  // Byte 0 of the header holds the message kind.
  std::string wrong_kind = good;
  wrong_kind[0] = 9;
  // The count starts at byte 2 with its low byte, so this one write turns 2 into 1 while the
  // length stays that of two samples.
  std::string short_count = good;
  short_count[2] = 1;  // announces one sample, carries two
  // Each row departs from a good message in one respect. int32 and float32 are both 4 bytes wide,
  // so the length cannot reveal the other format; the format in the header has to.
  const case_t cases[] = {
      {"another stream's key", good, key + 1, navo::channel_format_t::float32, 2},
      {"another format", good, key, navo::channel_format_t::int32, 2},
      {"another channel count", good, key, navo::channel_format_t::float32, 3},
      {"truncated header", good.substr(0, header_bytes - 1), key, navo::channel_format_t::float32,
       2},
      {"truncated sample", good.substr(0, good.size() - 1), key, navo::channel_format_t::float32,
       2},
      {"trailing bytes", good + "x", key, navo::channel_format_t::float32, 2},
      {"unknown kind", wrong_kind, key, navo::channel_format_t::float32, 2},
      {"count and length disagree", short_count, key, navo::channel_format_t::float32, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const parsed_message m =
        parse_message(c.bytes.data(), c.bytes.size(), c.key, c.format, c.channels);
    EXPECT_FALSE(m);
    // In the truncated sample case the first sample is still whole, yet it must not be handed out
    // either.
    EXPECT_TRUE(m.samples.empty());
  }
}

TEST(sample_codec, a_lone_sample_is_read_in_place_and_anything_else_is_left_to_the_parser) {
  message_builder one(message_kind::samples, navo::channel_format_t::float32, 2, key, 7);
  const float values[] = {1.5f, -2.0f};
  one.add_sample(12.5, value_kind::float32, values);
  const std::string lone = one.take();
  // The view refers to the bytes of lone, which therefore has to outlive it.
  const std::optional<sample_view> view =
      single_sample(lone.data(), lone.size(), key, navo::channel_format_t::float32, 2);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->seq, 7u);
  EXPECT_EQ(view->timestamp, 12.5);
  std::int16_t as_shorts[2] = {};
  convert_values(view->values, navo::channel_format_t::float32, 2, value_kind::int16, as_shorts);
  // 1.5 becomes 1: the fraction is cut off, not rounded.
  EXPECT_EQ(as_shorts[0], 1);
  EXPECT_EQ(as_shorts[1], -2);

  message_builder text(message_kind::samples, navo::channel_format_t::string, 2, key, 0);
  const std::string words[] = {"a", "b"};
  text.add_sample(1.0, value_kind::string, words);
  // No sample is added, so this message is valid but has nothing for single_sample to return.
  message_builder beat(message_kind::heartbeat, navo::channel_format_t::float32, 2, key, 8);
  struct case_t {
    const char* what;
    std::string bytes;
    std::uint64_t key;
    navo::channel_format_t format;
  };
  // The first three rows are well-formed messages, so an empty result does not mean damage. It
  // means only that the message is not one numeric sample of this stream.
  const case_t refused[] = {
      {"two samples", float_message(0), key, navo::channel_format_t::float32},
      {"a heartbeat", beat.take(), key, navo::channel_format_t::float32},
      {"a text stream", text.take(), key, navo::channel_format_t::string},
      {"another stream's key", lone, key + 1, navo::channel_format_t::float32},
      {"another format", lone, key, navo::channel_format_t::int32},
      {"truncated", lone.substr(0, lone.size() - 1), key, navo::channel_format_t::float32},
      {"trailing bytes", lone + "x", key, navo::channel_format_t::float32},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(single_sample(c.bytes.data(), c.bytes.size(), c.key, c.format, 2).has_value());
  }
}

TEST(sample_codec, text_lengths_beyond_the_message_are_refused_before_any_allocation) {
  message_builder b(message_kind::samples, navo::channel_format_t::string, 1, key, 0);
  const std::string value = "abc";
  b.add_sample(1.0, value_kind::string, &value);
  std::string bytes = b.take();
  // The first text value's length follows the header and the 8-byte stamp.
  const std::size_t length_at = header_bytes + 8;
  // This is the high byte of a little-endian length, so 3 becomes 0x7f000003. The parser must
  // compare it with the bytes that remain before reserving room.
  bytes[length_at + 3] = '\x7f';  // claims a value of about 2 GB
  EXPECT_FALSE(parse_message(bytes.data(), bytes.size(), key, navo::channel_format_t::string, 1));
  // A huge declared channel count with a short message asks for no large reservation.
  EXPECT_FALSE(
      parse_message(bytes.data(), bytes.size(), key, navo::channel_format_t::string, 1 << 24));
}

TEST(sample_codec, stream_keys_differ_between_uids) {
  // Both ends derive the key from the uid on their own, so equal uids must give equal keys.
  EXPECT_EQ(stream_key("a"), stream_key("a"));
  // The two uids differ only in their last digit, so the whole text has to enter the key.
  EXPECT_NE(stream_key("8c1c2f3a-0000-0000-0000-000000000001"),
            stream_key("8c1c2f3a-0000-0000-0000-000000000002"));
}

}  // namespace
