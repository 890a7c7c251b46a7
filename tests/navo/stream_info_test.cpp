/*
 * Checks the declaration side of the library: what a stream_info accepts and refuses, how its
 * description tree is built and walked, and whether as_xml and from_xml carry everything across.
 * The tests build declarations in memory and open no outlet or inlet. Refusals go through
 * EXPECT_INVALID, which wants both std::invalid_argument and a message holding the given text, so
 * changing the wording of an error can fail a test here. A last test ties format names,
 * enumerators and C++ types together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "navo/stream_info.hpp"

namespace {

// Expects statement to throw std::invalid_argument whose message contains `needle`.
#define EXPECT_INVALID(statement, needle)                                           \
  do {                                                                              \
    try {                                                                           \
      statement;                                                                    \
      ADD_FAILURE() << "no exception from " #statement;                             \
    } catch (const std::invalid_argument& e) {                                      \
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what(); \
    }                                                                               \
  } while (0)

TEST(stream_info, constructor_arguments_read_back) {
  navo::stream_info info("Orvessa0", "Mocap", 164, 30.0, navo::channel_format_t::float32,
                         "sensor-1");
  EXPECT_EQ(info.name(), "Orvessa0");
  EXPECT_EQ(info.type(), "Mocap");
  EXPECT_EQ(info.channel_count(), 164);
  EXPECT_EQ(info.nominal_srate(), 30.0);
  EXPECT_EQ(info.channel_format(), navo::channel_format_t::float32);
  // The number behind the enumerator is pinned too, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(info.channel_format()), 1);
  EXPECT_EQ(info.source_id(), "sensor-1");
  EXPECT_EQ(info.uid().size(), 36u);
  EXPECT_FALSE(info.hostname().empty());
  EXPECT_EQ(info.version(), navo::protocol_version);
  // Bytes for one value, not for a whole sample: 4 for a float32, although there are 164 channels.
  EXPECT_EQ(info.channel_bytes(), 4);

  // Same name and type, yet a uid of its own: each construction makes a new one.
  navo::stream_info other("Orvessa0", "Mocap");
  EXPECT_NE(info.uid(), other.uid());
}

TEST(stream_info, invalid_declarations_are_refused_naming_the_field) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_INVALID(navo::stream_info("", "Mocap", 1, 30.0), "name");
  EXPECT_INVALID(navo::stream_info("s", "Mocap", 0, 30.0), "channel_count");
  EXPECT_INVALID(navo::stream_info("s", "Mocap", -5, 30.0), "channel_count");
  // The same cap as a declaration read from the network.
  EXPECT_NO_THROW(navo::stream_info("s", "Mocap", navo::max_channel_count, 30.0));
  EXPECT_INVALID(navo::stream_info("s", "Mocap", navo::max_channel_count + 1, 30.0),
                 "channel_count");
  EXPECT_INVALID(navo::stream_info("s", "Mocap", 1, -1.0), "nominal_srate");
  EXPECT_INVALID(navo::stream_info("s", "Mocap", 1, inf), "nominal_srate");
  // NaN needs its own case because it compares false with everything: a check written as rate < 0
  // would let it through.
  EXPECT_INVALID(navo::stream_info("s", "Mocap", 1, nan), "nominal_srate");
  EXPECT_INVALID(navo::stream_info("s", "Mocap", 1, 30.0, static_cast<navo::channel_format_t>(0)),
                 "channel_format");
  EXPECT_INVALID(navo::stream_info("s", "Mocap", 1, 30.0, static_cast<navo::channel_format_t>(8)),
                 "channel_format");
  // An empty type and an irregular rate are legal; of the two texts, name and type, just the name
  // must be non-empty.
  EXPECT_NO_THROW(navo::stream_info("s", "", 1, navo::irregular_rate));
}

TEST(stream_info, desc_returns_the_same_root_and_chained_values_add_siblings) {
  navo::stream_info info("s", "Mocap", 3);
  EXPECT_EQ(info.desc(), info.desc());
  EXPECT_EQ(info.desc().name(), "desc");

  // append_child returns the new child, so the chain goes down a level; append_child_value returns
  // the element it was called on, so label and diagonal_fov become siblings inside camera.
  info.desc()
      .append_child("setup")
      .append_child("camera")
      .append_child_value("label", "Kinect")
      .append_child_value("diagonal_fov", "70");
  info.desc().append_child("channels");  // a second call appends after the first child

  navo::xml_element camera = info.desc().child("setup").child("camera");
  EXPECT_EQ(camera.child_value("label"), "Kinect");
  EXPECT_EQ(camera.first_child().name(), "label");
  EXPECT_EQ(camera.first_child().value(), "Kinect");
  EXPECT_EQ(camera.first_child().next_sibling().name(), "diagonal_fov");
  // Stepping past the last sibling gives an empty handle, which is how a walk over children ends.
  EXPECT_TRUE(camera.first_child().next_sibling().next_sibling().empty());
  EXPECT_EQ(info.desc().first_child().next_sibling().name(), "channels");
  EXPECT_EQ(camera.parent().name(), "setup");
}

TEST(stream_info, empty_element_handles_are_harmless) {
  // Looking up an absent name yields an empty handle instead of throwing. Reads on it give empty
  // text, and appends on it give another empty handle.
  navo::xml_element none = navo::stream_info("s", "t").desc().child("missing");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.name(), "");
  EXPECT_EQ(none.value(), "");
  EXPECT_TRUE(none.append_child("x").empty());
  EXPECT_TRUE(none.append_child_value("x", "y").empty());
  EXPECT_TRUE(none.first_child().next_sibling().empty());
}

TEST(stream_info, as_xml_round_trips_declaration_and_description_without_loss) {
  navo::stream_info info("name <&> \"quoted\"", "Mocap", 7, 29.97, navo::channel_format_t::int16,
                         "id with ünïcödé and 'quotes'");
  // Texts that XML handling tends to damage: empty, padded, blank only, markup characters and
  // non-ASCII. A parser turns a raw CR LF into a single LF, so the carriage return survives only
  // if it is written as a character reference.
  const char* const values[] = {"0.0",       "45.5999985",  "",
                                " padded ",  "  ",          "line\r\nbreak",
                                "tab\there", "<tag> & ]]>", "ünïcödé ✓"};
  navo::xml_element list = info.desc().append_child("values");
  for (const char* v : values) list.append_child_value("value", v);
  info.desc().append_child("empty");

  const navo::stream_info back = navo::stream_info::from_xml(info.as_xml());
  EXPECT_EQ(back.name(), info.name());
  EXPECT_EQ(back.type(), info.type());
  EXPECT_EQ(back.channel_count(), 7);
  // Compared exactly: the rate must be written with enough digits to read back as the same double.
  EXPECT_EQ(back.nominal_srate(), 29.97);
  EXPECT_EQ(back.channel_format(), navo::channel_format_t::int16);
  EXPECT_EQ(back.source_id(), info.source_id());
  EXPECT_EQ(back.uid(), info.uid());
  EXPECT_EQ(back.hostname(), info.hostname());
  EXPECT_EQ(back.created_at(), info.created_at());
  EXPECT_EQ(back.version(), info.version());

  // Walks the siblings in step with the array, so a dropped, merged or reordered value shows at
  // its own position.
  navo::xml_element v = back.desc().child("values").first_child();
  for (const char* expected : values) {
    SCOPED_TRACE(expected);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.name(), "value");
    EXPECT_EQ(v.value(), expected);
    v = v.next_sibling();
  }
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(back.desc().last_child().name(), "empty");
  // Writing the parsed copy again must give the same text, which also covers anything in the
  // document that the getters above do not read.
  EXPECT_EQ(back.as_xml(), info.as_xml());
}

TEST(stream_info, description_is_the_content_of_one_desc_element) {
  navo::stream_info info("s", "t");
  info.desc().append_child_value("a", "1").append_child_value("b", "2");
  const std::string xml = info.as_xml();
  const auto open = xml.find("<desc>");
  ASSERT_NE(open, std::string::npos);
  EXPECT_EQ(xml.find("<desc>", open + 1), std::string::npos);
  // 28 characters: 6 for the opening tag, 8 for each of the two children, and 6 for the closing
  // tag without its final bracket.
  EXPECT_EQ(xml.substr(open, 28), "<desc><a>1</a><b>2</b></desc");
}

TEST(stream_info, copies_are_independent) {
  navo::stream_info a("s", "t");
  a.desc().append_child_value("x", "1");
  // The copy takes the description tree by value, so later additions to b stay out of a, but it
  // keeps the uid.
  navo::stream_info b = a;
  b.desc().append_child_value("y", "2");
  EXPECT_TRUE(a.desc().child("y").empty());
  EXPECT_EQ(b.desc().child_value("x"), "1");
  EXPECT_EQ(b.uid(), a.uid());
}

TEST(stream_info, from_xml_refuses_bad_documents) {
  const std::string good = navo::stream_info("s", "t", 2, 10.0).as_xml();
  // Replaces the first occurrence of `from` in a valid document, so each case differs from it in
  // one place. If the text is absent, replace() throws std::out_of_range, which EXPECT_INVALID
  // does not catch, so a stale pattern cannot pass unnoticed.
  const auto with = [&good](const std::string& from, const std::string& to) {
    std::string xml = good;
    const auto at = xml.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return xml.replace(at, from.size(), to);
  };
  EXPECT_INVALID(navo::stream_info::from_xml("<info><name>"), "malformed");
  EXPECT_INVALID(navo::stream_info::from_xml("<other/>"), "<info>");
  EXPECT_INVALID(navo::stream_info::from_xml(with("<name>s</name>", "<name></name>")), "name");
  EXPECT_INVALID(navo::stream_info::from_xml(with("<channel_count>2", "<channel_count>0")),
                 "channel_count");
  // The closing tag is left in place, so the element reads 2x: a number followed by other
  // characters is refused, not cut down to 2.
  EXPECT_INVALID(navo::stream_info::from_xml(with("<channel_count>2", "<channel_count>2x")),
                 "channel_count");
  EXPECT_INVALID(navo::stream_info::from_xml(with("<nominal_srate>10", "<nominal_srate>-1")),
                 "nominal_srate");
  EXPECT_INVALID(navo::stream_info::from_xml(with("float32", "float128")), "channel_format");
}

TEST(stream_info, matches_each_property) {
  navo::stream_info info("n", "t", 1, 0.0, navo::channel_format_t::string, "src");
  EXPECT_TRUE(info.matches("name", "n"));
  EXPECT_TRUE(info.matches("type", "t"));
  EXPECT_TRUE(info.matches("source_id", "src"));
  EXPECT_TRUE(info.matches("hostname", info.hostname()));
  EXPECT_TRUE(info.matches("uid", info.uid()));
  EXPECT_FALSE(info.matches("name", "N"));
  // The count really is 1, but channel_count is not a property that matches() compares, so the
  // answer is false.
  EXPECT_FALSE(info.matches("channel_count", "1"));
}

TEST(channel_format, each_name_and_type_belongs_to_its_format_and_others_are_refused) {
  using navo::channel_format_t;
  struct case_t {
    channel_format_t format;
    const char* name;
    // sizeof the C++ type; 0 for string, where the width is not checked.
    int width;
    bool text;
  };
  const case_t cases[] = {
      {channel_format_t::float32, "float32", 4, false},
      {channel_format_t::double64, "double64", 8, false},
      {channel_format_t::string, "string", 0, true},
      {channel_format_t::int32, "int32", 4, false},
      {channel_format_t::int16, "int16", 2, false},
      {channel_format_t::int8, "int8", 1, false},
      {channel_format_t::int64, "int64", 8, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(navo::format_from_name(c.name), c.format);
    EXPECT_STREQ(navo::format_name(c.format), c.name);
    // The callback gets a value of the C++ type that belongs to the format; only its type is used.
    navo::with_channel_type(c.format, [&](auto zero) {
      using type = decltype(zero);
      EXPECT_EQ((std::is_same_v<type, std::string>), c.text);
      if constexpr (!std::is_same_v<type, std::string>) {
        EXPECT_EQ(static_cast<int>(sizeof(type)), c.width);
        const bool real =
            c.format == channel_format_t::float32 || c.format == channel_format_t::double64;
        // Width alone cannot tell float32 from int32 or double64 from int64, so the kind of number
        // is checked as well.
        EXPECT_EQ(std::is_floating_point_v<type>, real);
      }
    });
  }
  // Names must match exactly, including case and trailing blanks. An unknown name gives an invalid
  // format, not an exception.
  for (const char* other : {"", "float", "Float32", "float32 ", "int128"}) {
    EXPECT_FALSE(navo::is_valid(navo::format_from_name(other))) << other;
  }
  EXPECT_INVALID(navo::with_channel_type(static_cast<channel_format_t>(9), [](auto) {}),
                 "channel format 9 is not valid");
}

}  // namespace
