// The service socket's requests and answers, as frames: both ends read what the other writes,
// in the documented layout, and the outlet drops whatever is not exactly a request for its
// stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "wire/bytes.hpp"
#include "wire/service_protocol.hpp"

namespace {

using namespace navo::detail;
// Stands before the payload of every request; the reading side is given its own stream's key and
// drops a request that carries another.
constexpr std::uint64_t key = 0x1122334455667788ull;

std::string keyed(const std::string& rest) {
  std::string out;
  put_le(out, key);
  return out + rest;
}

template <class T>
std::string le(T value) {
  std::string out;
  put_le(out, value);
  return out;
}

// The second argument is the key of the stream that reads, the same as the sender's unless a test
// says otherwise.
std::optional<service_request_body> parse(const service_frames& f, std::uint64_t with = key) {
  return parse_request(f.name, f.payload.data(), f.payload.size(), with);
}

TEST(service_protocol, every_request_is_written_as_documented_and_read_back) {
  history_request asked;
  asked.mode = history_mode::since;
  asked.from_seq = 3;
  asked.until_seq = 9;
  asked.since = 12.5;
  asked.id = 77;
  struct case_t {
    service_request_body request;
    const char* name;
    std::string payload;  // after the key, byte by byte
  };
  // The notice comes in two lengths after the key: 8 + 8 + 2 = 18 bytes with a port, 8 + 8 + 8 =
  // 24 with an inode. No byte says which one it is, so the length has to tell the reader.
  const case_t cases[] = {
      {info_request{}, "info", ""},
      {time_request{1.25}, "time", le(1.25)},
      {sync_request{0xabcdefULL}, "sync", le(std::uint64_t{0xabcdef})},
      {subscribed_notice{5, 6, false, 40000, 0}, "subscribed",
       le(std::uint64_t{5}) + le(std::uint64_t{6}) + le(std::uint16_t{40000})},
      {subscribed_notice{5, 6, true, 0, 0x123456789ULL}, "subscribed",
       le(std::uint64_t{5}) + le(std::uint64_t{6}) + le(std::uint64_t{0x123456789ULL})},
      {asked, "history", encode_history_request(asked)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const service_frames f = encode_request(key, c.request);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.payload, keyed(c.payload));
    const std::optional<service_request_body> back = parse(f);
    ASSERT_TRUE(back);
    // The same index means the same alternative of the variant. Without it the std::get on the
    // sent request below would throw, so this is an ASSERT.
    ASSERT_EQ(back->index(), c.request.index());
    if (const auto* n = std::get_if<subscribed_notice>(&*back)) {
      const auto& sent = std::get<subscribed_notice>(c.request);
      EXPECT_EQ(n->token, 5u);
      EXPECT_EQ(n->proof, 6u);
      EXPECT_EQ(n->local, sent.local);
      // Only one of the two numbers travels, the inode if local is set and the port if not; the
      // other is not compared.
      EXPECT_EQ(sent.local ? n->inode : n->port, sent.local ? sent.inode : sent.port);
    } else if (const auto* h = std::get_if<history_request>(&*back)) {
      EXPECT_EQ(h->id, 77u);
      EXPECT_EQ(h->until_seq, 9u);
    } else if (const auto* t = std::get_if<time_request>(&*back)) {
      EXPECT_EQ(t->sent, 1.25);
    } else if (const auto* s = std::get_if<sync_request>(&*back)) {
      EXPECT_EQ(s->token, 0xabcdefu);
    }
  }
}

TEST(service_protocol, a_request_for_another_stream_or_of_the_wrong_shape_is_dropped) {
  // The request is well formed, so the key, off by one, is the only reason to drop it.
  EXPECT_FALSE(parse(encode_request(key, sync_request{1}), key + 1)) << "another stream's key";
  struct case_t {
    const char* what;
    const char* name;
    std::string payload;
  };
  // From the third row on the key is right, so the name or what follows the key must cause the
  // drop. A sync carries 8 bytes, so 9 are too many; a notice of 20 fits neither 18 nor 24.
  const case_t cases[] = {
      {"no key", "info", ""},
      {"a short key", "info", std::string(7, '\0')},
      {"an unknown name", "infos", keyed("")},
      {"a name in capitals", "SYNC", keyed(le(std::uint64_t{1}))},
      {"info with a payload", "info", keyed("x")},
      {"a short probe", "time", keyed(std::string(7, '\0'))},
      {"a long sync", "sync", keyed(std::string(9, '\0'))},
      {"the old 8-byte notice", "subscribed", keyed(le(std::uint64_t{42}))},
      {"a notice between the sizes", "subscribed", keyed(std::string(20, '\0'))},
      {"a history request of another version", "history", keyed(std::string(40, '\0'))},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_request(c.name, c.payload.data(), c.payload.size(), key));
  }
}

TEST(service_protocol, answers_are_read_back_and_a_probe_answer_needs_all_three_clocks) {
  const service_frames probe = encode_answer(time_answer{1.0, 2.5, 2.75});
  EXPECT_EQ(probe.name, "time");
  // Answers carry no key. Three doubles make 24 bytes; the 16 tried below hold only two clocks and
  // are refused.
  EXPECT_EQ(probe.payload, le(1.0) + le(2.5) + le(2.75));
  const auto t = parse_answer(probe.name, probe.payload.data(), probe.payload.size());
  ASSERT_TRUE(t && std::holds_alternative<time_answer>(*t));
  EXPECT_EQ(std::get<time_answer>(*t).received, 2.5);
  EXPECT_EQ(std::get<time_answer>(*t).answered, 2.75);
  EXPECT_FALSE(parse_answer("time", probe.payload.data(), 16));

  const service_frames sync = encode_answer(sync_answer{9});
  EXPECT_EQ(sync.payload, le(std::uint64_t{9}));
  const auto s = parse_answer(sync.name, sync.payload.data(), sync.payload.size());
  ASSERT_TRUE(s && std::holds_alternative<sync_answer>(*s));
  EXPECT_EQ(std::get<sync_answer>(*s).token, 9u);

  // The XML is the whole payload, with no length in front, so the size of the frame bounds it.
  const std::string xml = "<info/>";
  const service_frames info = encode_answer(info_answer{xml});
  EXPECT_EQ(info.payload, xml);
  const auto i = parse_answer(info.name, info.payload.data(), info.payload.size());
  ASSERT_TRUE(i && std::holds_alternative<info_answer>(*i));
  EXPECT_EQ(std::get<info_answer>(*i).xml, xml);

  // Plain text is accepted as a history answer: at this level the bytes are passed on with their
  // size and their content is not checked.
  const std::string part = "part bytes";
  const auto h = parse_answer("history", part.data(), part.size());
  ASSERT_TRUE(h && std::holds_alternative<history_answer>(*h));
  EXPECT_EQ(std::get<history_answer>(*h).size, part.size());

  EXPECT_FALSE(parse_answer("subscribed", "", 0)) << "a notice is never answered";
  EXPECT_FALSE(parse_answer("unknown", "", 0));
}

}  // namespace
