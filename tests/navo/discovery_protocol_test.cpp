// The discovery datagrams: every message shape round trips, and a reader refuses each fault
// with its status.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_fixtures.hpp"

namespace {

using namespace discovery_fixtures;

TEST(protocol, a_property_is_named_by_its_public_name_and_numbered_as_the_datagram_carries_it) {
  struct case_t {
    const char* name;
    stream_property property;
    std::uint8_t on_the_wire;
  };
  // The wire numbers are spelled out here instead of being cast from the enum, so renumbering the
  // enum fails the test. The value any is absent because it has no public name; its number on the
  // wire is 0.
  const case_t cases[] = {{"name", stream_property::name, 1},
                          {"type", stream_property::type, 2},
                          {"source_id", stream_property::source_id, 3},
                          {"hostname", stream_property::hostname, 4},
                          {"uid", stream_property::uid, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(property_named(c.name), c.property);
    // The property is the first byte after the header, so the size assertion must come before
    // indexing it.
    const bytes wire = encoded_query({1, c.property, "v", false, {}});
    ASSERT_GT(wire.size(), header_bytes);
    EXPECT_EQ(wire[header_bytes], c.on_the_wire);
  }
  // "" asks for every stream through find_streams(wait_time), never by name.
  for (const char* other : {"", "any", "Name", "channel_count", "colour"}) {
    SCOPED_TRACE(other);
    // Matching is exact: "Name" differs from a known name only in case and still yields no
    // property.
    EXPECT_FALSE(property_named(other).has_value());
  }
}

TEST(protocol, round_trips_every_message_shape) {
  // Exactly the longest value allowed; one byte more is refused by the encoder in a later test.
  const std::string long_value(max_value_bytes, 'v');
  const query_message queries[] = {
      {1, stream_property::any, "", false, {}},
      {0xFFFFFFFFFFFFFFFFull, stream_property::name, "depth-camera", false, {}},
      {7, stream_property::type, "", false, {}},
      {8, stream_property::uid, long_value, false, {}},
      {9, stream_property::hostname, "lab-3", true, {0x0AD50001u, 40000}},
      {10, stream_property::any, "", false, {}, min_answered_query_bytes - 20},
      {11, stream_property::name, "cam", true, {0x0AD50001u, 40000}, 480},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(static_cast<int>(q.property));
    const bytes wire = encoded_query(q);
    ASSERT_FALSE(wire.empty());
    const auto parsed = parse_query(wire.data(), wire.size());
    ASSERT_TRUE(parsed) << parsed.description();
    EXPECT_EQ(parsed.query_id, q.query_id);
    EXPECT_EQ(parsed.property, q.property);
    EXPECT_EQ(parsed.value, q.value);
    EXPECT_EQ(parsed.relayed, q.relayed);
    // Checked for queries that were not relayed too: their origin must come back as the default
    // one.
    EXPECT_EQ(parsed.origin.address, q.origin.address);
    EXPECT_EQ(parsed.origin.port, q.origin.port);
    EXPECT_EQ(parsed.padding, q.padding);
  }
  const std::string largest(max_advert_bytes, 'a');
  for (const std::string& advert : {std::string("<info/>"), largest}) {
    const bytes wire = encoded_answer(42, advert);
    // An answer has no padding: its size is the header, the fixed part and the advert, nothing
    // more.
    ASSERT_EQ(wire.size(), header_bytes + answer_fixed_bytes + advert.size());
    const auto parsed = parse_answer(wire.data(), wire.size());
    ASSERT_TRUE(parsed) << parsed.description();
    EXPECT_EQ(parsed.query_id, 42u);
    EXPECT_EQ(parsed.advert, advert);
  }
}

TEST(protocol, byte_order_is_network_order) {
  const bytes wire = encoded_query({0x0102030405060708ull, stream_property::name, "ab", false, {}});
  // In order: magic, version 1, kind 1 for a query, flags, a reserved byte, the 8-byte id, then
  // property 1, a reserved byte, the 2-byte value length and the value. Round trips alone would
  // still pass if both sides used the wrong byte order; these literal bytes would not.
  const bytes expected = {'N', 'V', 'D', 'S', 1, 1, 0, 0, 1, 2,   3,
                          4,   5,   6,   7,   8, 1, 0, 0, 2, 'a', 'b'};
  EXPECT_EQ(wire, expected);
}

TEST(protocol, encoders_refuse_what_a_reader_would_drop) {
  // Encoders report refusal by returning 0, not by throwing.
  std::uint8_t out[max_answer_bytes];
  const std::string too_long(max_value_bytes + 1, 'v');
  EXPECT_EQ(encode_query({1, stream_property::name, too_long, false, {}}, out, sizeof out), 0u);
  EXPECT_EQ(encode_query({1, stream_property::any, "x", false, {}}, out, sizeof out), 0u);
  // The length 3 is passed explicitly because a view built from the bare literal would end at the
  // zero byte and hold just "a".
  EXPECT_EQ(encode_query({1, stream_property::name, std::string_view("a\0b", 3), false, {}}, out,
                         sizeof out),
            0u);
  EXPECT_EQ(
      encode_query({1, stream_property::name, "a", true, {loopback_address, 0}}, out, sizeof out),
      0u);
  // The message itself is valid here; the buffer is too small. It offers 16 bytes where 16 + 4 + 1
  // = 21 are needed.
  EXPECT_EQ(encode_query({1, stream_property::name, "a", false, {}}, out, header_bytes), 0u);
  // Padding that would make the query longer than a reader takes.
  EXPECT_EQ(encode_query({1,
                          stream_property::any,
                          "",
                          true,
                          {loopback_address, 9},
                          max_query_bytes - header_bytes - query_fixed_bytes - origin_bytes + 1},
                         out, sizeof out),
            0u);
  EXPECT_EQ(encode_answer({1, ""}, out, sizeof out), 0u);
  EXPECT_EQ(encode_answer({1, std::string(max_advert_bytes + 1, 'a')}, out, sizeof out), 0u);
}

TEST(protocol, refuses_each_fault_with_its_status) {
  // 23 bytes: the header fills 0 to 15, the property is at 16, a reserved byte at 17, the value
  // length at 18 and 19, and "cam" at 20 to 22. The offsets below rest on this layout.
  const bytes query = encoded_query({5, stream_property::name, "cam", false, {}});
  // With the relayed flag the origin comes before the value: address at 20 to 23, port at 24 and
  // 25. Port 9 is stored as 0, 9, so clearing byte 25 makes it port 0.
  const bytes relayed =
      encoded_query({5, stream_property::name, "cam", true, {loopback_address, 9}});
  const bytes answer = encoded_answer(5, "<info/>");
  // These helpers return edits that run later, so the inner lambdas capture by copy; references to
  // the parameters would dangle.
  const auto set = [](std::size_t at, std::uint8_t v) { return [=](bytes& d) { d.at(at) = v; }; };
  const auto cut = [](std::size_t size) { return [=](bytes& d) { d.resize(size); }; };
  // Fills with 'x' rather than zero, so the added bytes cannot pass for a query's zero padding.
  const auto grow = [](std::size_t size) { return [=](bytes& d) { d.resize(size, 'x'); }; };
  struct case_t {
    const char* what;
    bool is_query;
    bytes datagram;
    parse_status status;
    // Where the reader gave up: the datagram's length when truncated, the start of the offending
    // field or byte when malformed, the size limit when oversized.
    std::size_t offset;
  };
  // Limits are checked before the bytes present: setting byte 18 to 4 makes the value length
  // 0x0403, or 1027, which must be malformed at 18 and not truncated. Likewise 0x40 at byte 16 of
  // the answer claims an advert of 0x4007 bytes.
  const case_t cases[] = {
      {"empty", true, {}, parse_status::truncated, 0},
      {"three bytes", true, mutated(query, cut(3)), parse_status::truncated, 3},
      {"header cut", true, mutated(query, cut(15)), parse_status::truncated, 15},
      {"wrong magic", true, mutated(query, set(0, 'X')), parse_status::bad_magic, 0},
      {"wrong version", true, mutated(query, set(4, 2)), parse_status::bad_version, 4},
      {"answer where a query belongs", true, answer, parse_status::bad_kind, 5},
      {"unknown kind", true, mutated(query, set(5, 9)), parse_status::bad_kind, 5},
      {"unknown flag", true, mutated(query, set(6, 0x80)), parse_status::malformed, 6},
      {"reserved byte", true, mutated(query, set(7, 1)), parse_status::malformed, 7},
      {"unknown property", true, mutated(query, set(16, 6)), parse_status::malformed, 16},
      {"query body reserved", true, mutated(query, set(17, 1)), parse_status::malformed, 17},
      {"value with any", true, mutated(query, set(16, 0)), parse_status::malformed, 18},
      {"value over the limit", true, mutated(query, set(18, 4)), parse_status::malformed, 18},
      {"value cut", true, mutated(query, cut(query.size() - 1)), parse_status::truncated,
       query.size() - 1},
      {"trailing byte", true, mutated(query, grow(query.size() + 1)), parse_status::malformed,
       query.size()},
      {"nul in value", true, mutated(query, set(21, 0)), parse_status::malformed, 21},
      {"relayed without origin", true, mutated(query, set(6, 1)), parse_status::truncated,
       query.size()},
      {"relayed to port 0", true, mutated(relayed, set(25, 0)), parse_status::malformed, 20},
      {"relayed to a group", true, mutated(relayed, set(20, 239)), parse_status::malformed, 20},
      {"query over the largest", true, mutated(query, grow(max_query_bytes + 1)),
       parse_status::oversized, max_query_bytes},
      {"query where an answer belongs", false, query, parse_status::bad_kind, 5},
      {"answer flag", false, mutated(answer, set(6, 1)), parse_status::malformed, 6},
      {"empty advert", false,
       mutated(answer,
               [](bytes& d) {
                 // The advert length is 0, 7 at bytes 16 and 17, so clearing the low byte makes it
                 // zero. Cutting to 18 bytes then removes the old text, leaving the empty advert
                 // as the sole fault.
                 d[17] = 0;
                 d.resize(18);
               }),
       parse_status::malformed, 16},
      {"advert over the limit", false, mutated(answer, set(16, 0x40)), parse_status::malformed, 16},
      {"advert cut", false, mutated(answer, cut(answer.size() - 1)), parse_status::truncated,
       answer.size() - 1},
      {"advert trailing", false, mutated(answer, grow(answer.size() + 1)), parse_status::malformed,
       answer.size()},
      {"answer over the largest", false, mutated(answer, grow(max_answer_bytes + 1)),
       parse_status::oversized, max_answer_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty row passes a null pointer, so the reader must check the size before touching the
    // data.
    const std::uint8_t* data = c.datagram.empty() ? nullptr : c.datagram.data();
    if (c.is_query) {
      const auto result = parse_query(data, c.datagram.size());
      EXPECT_EQ(result.status, c.status) << result.description();
      EXPECT_EQ(result.offset, c.offset);
    } else {
      const auto result = parse_answer(data, c.datagram.size());
      EXPECT_EQ(result.status, c.status) << result.description();
      EXPECT_EQ(result.offset, c.offset);
    }
  }
}

}  // namespace
