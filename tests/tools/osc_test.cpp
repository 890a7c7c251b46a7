// navo osc against liblo's own tools: every sample out as one bundle that oscdump receives,
// and oscsend's messages in as a stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <lo/lo.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "mocap_layout.hpp"
#include "navo/navo.hpp"
#include "navo_run.hpp"
#include "osc_inbound.hpp"
#include "osc_time.hpp"
#include "program_run.hpp"
#include "support.hpp"

namespace {

using navo_test::child_process;
using navo_test::navo_program;
using navo_test::navo_run;
using navo_test::unique_name;
namespace asio = boost::asio;

// Index order matters. The tests use a joint's position here as its number, from the channel
// offset in a block to the expected order of output, so Head is joint 3 throughout.
const char* const joints[] = {"HipCenter",     "Spine",      "ShoulderCenter", "Head",
                              "ShoulderLeft",  "ElbowLeft",  "WristLeft",      "HandLeft",
                              "ShoulderRight", "ElbowRight", "WristRight",     "HandRight",
                              "HipLeft",       "KneeLeft",   "AnkleLeft",      "FootLeft",
                              "HipRight",      "KneeRight",  "AnkleRight",     "FootRight"};

// Returns a UDP port on loopback that was free a moment ago.
unsigned short free_udp_port() {
  // Binding to port 0 makes the system pick a free port. The socket closes on return, which leaves
  // the number for another program to bind.
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// A Mocap declaration laid out as Orvessa's: two blocks of 20 joints (x, y, z in meters and a
// confidence), then the block's tracking id and quality flags.
navo::stream_info mocap_info(const std::string& name) {
  // 164 channels are 2 blocks of 82: 20 joints times 4 values, plus the tracking id and the
  // quality flags. sample_of() fills the same layout by offset, so the two must change together.
  navo::stream_info info(name, "Mocap", 164, 30.0, navo::channel_format_t::float32, name + "-src");
  auto markers = info.desc().append_child("setup").append_child("markers");
  for (const char* j : joints) markers.append_child("marker").append_child_value("label", j);
  auto channels = info.desc().append_child("channels");
  // Both blocks give their joint channels the same labels, for example Head_PositionX twice. What
  // tells the blocks apart is the channel order and the numbered labels of the two channels that
  // end a block.
  for (int b = 0; b < 2; ++b) {
    for (const char* j : joints) {
      for (const char* type : {"PositionX", "PositionY", "PositionZ", "Confidence"}) {
        channels.append_child("channel")
            .append_child_value("label", std::string(j) + "_" + type)
            .append_child_value("marker", j)
            .append_child_value("type", type)
            .append_child_value("unit",
                                std::string(type) == "Confidence" ? "normalized" : "meters");
      }
    }
    channels.append_child("channel")
        .append_child_value("label", "SkeletonTrackingId" + std::to_string(b))
        .append_child_value("type", "TrackingId");
    // This channel has no type, unlike the tracking id before it, so its label is all that
    // identifies it.
    channels.append_child("channel").append_child_value("label",
                                                        "SkeletonQualityFlags" + std::to_string(b));
  }
  return info;
}

// One person's joint j in sample k, in values that print exactly with six decimals.
float joint_value(int id, int j, int k, int axis) {
  // The steps are binary fractions no finer than 1/64, which is 0.015625 and needs just six
  // decimals. For j = 1 and k = 1 the y value is -0.125 + 0.015625 = -0.109375, so text can be
  // compared without rounding.
  switch (axis) {
    case 0:
      return 0.0625f * static_cast<float>(j) + 0.5f * static_cast<float>(id % 5);
    case 1:
      return -0.125f * static_cast<float>(j) + 0.015625f * static_cast<float>(k);
    case 2:
      return 2.0f + 0.03125f * static_cast<float>(k);
    default:
      return 0.5f * static_cast<float>(j % 3);
  }
}

// The "%f" format gives six decimals, as oscdump prints floats, so 0.25 becomes 0.250000 and whole
// lines can be compared as strings.
std::string printed(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
  return text;
}

// The people of sample k: 7 in block 0 for k < 10; 12 from k = 4, in block 1 and then, once
// 7 has left, in block 0.
std::vector<int> people_of(int k) {
  // The position in the returned list is the block number. Person 12 is therefore at index 1 for k
  // = 4 to 9 and at index 0 from k = 10, which tests that output follows the id and not the block.
  std::vector<int> ids;
  if (k < 10) ids.push_back(7);
  if (k >= 4) ids.push_back(12);
  return ids;
}
// Person 7 has flags 0, so a nonzero value here shows that the flags move with person 12 when the
// block changes.
constexpr int quality_flags_of_12 = 4;

// Blocks without a person stay all zero, which the reader takes as empty. At k = 4 person 12
// starts at offset 82, with the id at 162 and the flags at 163. At k = 10 the same person starts
// at 0, with the id at 80 and the flags at 81.
std::vector<float> sample_of(int k) {
  std::vector<float> s(164, 0.0f);
  const auto ids = people_of(k);
  for (std::size_t b = 0; b < ids.size(); ++b) {
    const std::size_t base = 82 * b;
    for (int j = 0; j < 20; ++j) {
      for (int axis = 0; axis < 4; ++axis) s[base + 4 * j + axis] = joint_value(ids[b], j, k, axis);
    }
    s[base + 80] = static_cast<float>(ids[b]);
    s[base + 81] = ids[b] == 12 ? quality_flags_of_12 : 0;
  }
  return s;
}

// The lines oscdump prints for the bundle of sample k (after its time tag), words apart.
std::vector<std::string> expected_bundle(int k) {
  const auto ids = people_of(k);
  // Nobody comes before sample 0, so its people are all reported as entering. Later changes come
  // from comparing neighbours: 12 enters at k = 4 and 7 leaves at k = 10.
  const auto before = k == 0 ? std::vector<int>{} : people_of(k - 1);
  std::vector<std::string> lines;
  // The type tags hold one i for each person, so at k = 4 the line is "/orvessa/people ii 7 12".
  std::string people = "/orvessa/people " + std::string(ids.size(), 'i');
  for (int id : ids) people += " " + std::to_string(id);
  lines.push_back(people);
  for (int id : ids) {
    if (std::find(before.begin(), before.end(), id) == before.end())
      lines.push_back("/orvessa/enter i " + std::to_string(id));
  }
  for (std::size_t b = 0; b < ids.size(); ++b) {
    const int id = ids[b];
    const std::string base = "/orvessa/" + std::to_string(id) + "/";
    // The skeleton message has 83 arguments: the id, the block number and the flags as integers,
    // then 80 floats in joint order.
    std::string whole = base + "skeleton iii" + std::string(80, 'f') + " " + std::to_string(id) +
                        " " + std::to_string(b) + " " +
                        std::to_string(id == 12 ? quality_flags_of_12 : 0);
    // The joint lines are held back because the whole skeleton must come before them, while its
    // text is complete only after the same loop.
    std::vector<std::string> joint_lines;
    for (int j = 0; j < 20; ++j) {
      std::string values;
      for (int axis = 0; axis < 4; ++axis) values += " " + printed(joint_value(id, j, k, axis));
      whole += values;
      joint_lines.push_back(base + joints[j] + " ffff" + values);
    }
    lines.push_back(whole);
    lines.insert(lines.end(), joint_lines.begin(), joint_lines.end());
  }
  // Departures close the bundle. The lists are compared in order, so moving this loop above the
  // skeletons would make the test fail.
  for (int id : before) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      lines.push_back("/orvessa/leave i " + std::to_string(id));
  }
  return lines;
}

// oscdump on a port of its own, ready once a probe sent to it came out.
class osc_dump {
 public:
  // The -L option makes oscdump flush its output line by line, so that lines can be read while it
  // keeps running.
  osc_dump() : port_(free_udp_port()), run_({"oscdump", "-L", std::to_string(port_)}) {
    std::atomic<bool> seen{false};
    // A datagram sent before oscdump has bound its port is lost, so the probe is repeated until a
    // line shows that it is listening. Several probes may still be waiting afterwards, and read()
    // skips them.
    std::thread prober([&] {
      lo_address to = lo_address_new("127.0.0.1", std::to_string(port_).c_str());
      while (!seen) {
        lo_send(to, "/probe", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      lo_address_free(to);
    });
    const std::string first = run_.read_line(std::chrono::seconds(20)).value_or("");
    // The flag must be set before the join, also when no line came in 20 seconds, or the prober
    // would go on sending and the join would not return.
    seen = true;
    prober.join();
    EXPECT_NE(first.find("/probe"), std::string::npos) << first;
  }
  unsigned short port() const { return port_; }

  using line_t = std::pair<std::string, std::string>;  // {time tag, the rest}

  // Returns the next count lines, without the probes.
  std::vector<line_t> next_lines(std::size_t count) { return read(count); }
  // Returns the lines up to a marker sent now, without the probes.
  std::vector<line_t> lines_so_far() {
    // The marker goes to the same port as the data, so lines printed before it belong to what had
    // arrived by then. This gives an end without knowing how many lines to expect.
    lo_address to = lo_address_new("127.0.0.1", std::to_string(port_).c_str());
    lo_send(to, "/done", "");
    lo_address_free(to);
    // The count is out of reach, so reading stops at the marker, or when no line comes within 20
    // seconds.
    return read(SIZE_MAX);
  }

 private:
  // Returns fewer than count lines if the output ends, a line takes longer than 20 seconds or the
  // marker shows up. Callers must check the size. The count is tested before reading, so no line
  // beyond the last one wanted is taken from the output.
  std::vector<line_t> read(std::size_t count) {
    std::vector<line_t> lines;
    for (std::optional<std::string> line;
         lines.size() < count && (line = run_.read_line(std::chrono::seconds(20)));) {
      // The first word is the time tag. The other words are joined again with single spaces, so
      // oscdump's own spacing does not matter when lines are compared.
      std::istringstream words(*line);
      std::string tag;
      words >> tag;
      std::string rest;
      for (std::string w; words >> w;) rest += (rest.empty() ? "" : " ") + w;
      if (rest.rfind("/done", 0) == 0) break;
      if (rest.rfind("/probe", 0) == 0) continue;
      lines.emplace_back(tag, rest);
    }
    return lines;
  }

  // Must stay declared before run_, since members are initialised in this order and the oscdump
  // command line is built from the port.
  unsigned short port_;
  child_process run_;
};

// Expects eight hex digits of seconds, one separator and eight hex digits of fraction. For
// example, 83aa7e80.80000000 is 2208988800.5 seconds since 1900. The offset between the clocks is
// read anew at each call, so results agree with the original stamp only closely.
double local_of_tag(const std::string& tag) {
  navo_cli::osc_time_tag t;
  t.seconds = static_cast<std::uint32_t>(std::stoul(tag.substr(0, 8), nullptr, 16));
  t.fraction = static_cast<std::uint32_t>(std::stoul(tag.substr(9, 8), nullptr, 16));
  return navo_cli::local_seconds_of(t, navo_cli::wall_minus_local_ns());
}

TEST(osc, every_mocap_sample_reaches_oscdump_as_one_bundle_keyed_by_tracking_id_and_time_tagged) {
  osc_dump dump;
  const std::string name = unique_name("osc");
  navo::stream_outlet outlet(mocap_info(name));
  child_process bridge(
      navo_program({"osc", "--uid", outlet.info().uid(), "--to", std::to_string(dump.port())}));
  // Samples pushed before the bridge has connected could be missed, and with sample 0 the line
  // saying that 7 entered.
  ASSERT_TRUE(outlet.wait_for_consumers(10.0));

  constexpr int samples = 20;
  std::vector<double> stamps;
  for (int k = 0; k < samples; ++k) {
    stamps.push_back(navo::local_clock());
    outlet.push_sample(sample_of(k), stamps.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every sample's lines, then stop the bridge, which says who left in one more bundle.
  std::size_t expected_lines = 0;
  // This comes to 569 lines, for example 23 for sample 0 and 44 for sample 4. Reading them all
  // before the signal makes sure that the bridge has forwarded the last sample when it is told to
  // stop.
  for (int k = 0; k < samples; ++k) expected_lines += expected_bundle(k).size();
  auto lines = dump.next_lines(expected_lines);
  bridge.signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT: the usual shell status for a program ended by that
  // signal.
  EXPECT_EQ(bridge.wait(), 130);
  const std::string bridge_err = bridge.err();
  // The number is that of the samples. The farewell bundle sent on stopping is not part of it.
  EXPECT_NE(bridge_err.find(std::to_string(samples) + " bundles sent"), std::string::npos)
      << bridge_err;
  for (auto& l : dump.lines_so_far()) lines.push_back(l);

  // Runs of lines with one time tag are the bundles; no tag comes back after another.
  std::vector<std::pair<std::string, std::vector<std::string>>> bundles;
  // oscdump prints a bundle's time tag in front of each message in it. When the tag changes, the
  // new one is compared with all earlier bundles, so messages of one sample that arrive apart are
  // caught.
  for (const auto& [tag, rest] : lines) {
    if (bundles.empty() || bundles.back().first != tag) {
      for (const auto& b : bundles) ASSERT_NE(b.first, tag) << "a bundle split in two";
      bundles.push_back({tag, {}});
    }
    bundles.back().second.push_back(rest);
  }
  // 21 bundles: one for each of the 20 samples and the farewell.
  ASSERT_EQ(bundles.size(), samples + 1u);
  for (int k = 0; k < samples; ++k) {
    SCOPED_TRACE("sample " + std::to_string(k));
    EXPECT_EQ(bundles[k].second, expected_bundle(k));
    EXPECT_NEAR(local_of_tag(bundles[k].first), stamps[k], 0.001);
  }
  // Stopping says that everyone present has left.
  EXPECT_EQ(bundles.back().second,
            (std::vector<std::string>{"/orvessa/people", "/orvessa/leave i 12"}));
}

TEST(osc, a_stream_that_is_not_mocap_arrives_as_one_typed_message_per_sample) {
  osc_dump dump;
  struct case_t {
    navo::channel_format_t format;
    const char* types;
    std::vector<std::string> printed;  // as oscdump prints the values 0.25, -3, 7
  };
  // The same three numbers go into each format. Integer formats cut 0.25 to 0, and oscdump puts
  // strings in quotes. The type letters show that the channel format survives and is not turned
  // into float.
  const case_t cases[] = {
      {navo::channel_format_t::float32, "fff", {"0.250000", "-3.000000", "7.000000"}},
      {navo::channel_format_t::double64, "ddd", {"0.250000", "-3.000000", "7.000000"}},
      {navo::channel_format_t::int16, "iii", {"0", "-3", "7"}},
      {navo::channel_format_t::int64, "hhh", {"0", "-3", "7"}},
      {navo::channel_format_t::string, "sss", {"\"0.25\"", "\"-3\"", "\"7\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(navo::format_name(c.format));
    // The space in the name is deliberate: OSC addresses may not contain one, so the bridge has to
    // replace it.
    const std::string name = unique_name("osc plain");
    navo::stream_outlet outlet(navo::stream_info(name, "Levels", 3, 100.0, c.format, name));
    child_process bridge(
        navo_program({"osc", "--uid", outlet.info().uid(), "--to", std::to_string(dump.port())}));
    ASSERT_TRUE(outlet.wait_for_consumers(10.0));
    const double stamp = navo::local_clock();
    // Numeric formats all take doubles, which the outlet converts to the stream's format. The
    // string format needs text.
    if (c.format == navo::channel_format_t::string) {
      outlet.push_sample(std::vector<std::string>{"0.25", "-3", "7"}, stamp);
    } else {
      outlet.push_sample(std::vector<double>{0.25, -3.0, 7.0}, stamp);
    }
    const auto lines = dump.next_lines(1);
    // The bridge ends before the next case starts, because all cases share one oscdump.
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait(), 130);
    ASSERT_EQ(lines.size(), 1u);
    // Character 3 of the name is the space, which must arrive as an underscore: "osc plain"
    // followed by its suffix becomes /navo/osc_plain with the same suffix.
    std::string expected = "/navo/" + name.substr(0, 3) + "_" + name.substr(4) + " " + c.types;
    for (const auto& v : c.printed) expected += " " + v;
    EXPECT_EQ(lines[0].second, expected);
    EXPECT_NEAR(local_of_tag(lines[0].first), stamp, 0.001);
  }
}

}  // namespace

namespace {

TEST(osc,
     messages_from_oscsend_and_a_time_tagged_bundle_become_samples_and_bad_packets_are_counted) {
  const std::string name = unique_name("osc-in");
  // With port 0 the system chooses the port, and the bridge's first line of output tells which.
  child_process bridge(navo_program({"osc", "--listen", "0", "--name", name, "--accept", "/cue"}));
  const std::string ready = bridge.read_line(std::chrono::seconds(20)).value_or("");
  const auto colon = ready.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << ready;
  // The searched text is 10 characters long, so the number starts right after it. stoi stops at
  // the first character that is not a digit and drops the rest of the line.
  const std::string port = std::to_string(std::stoi(ready.substr(colon + 10)));

  const auto found = navo::find_streams("name", name, 1, 5.0);
  ASSERT_EQ(found.size(), 1u);
  navo::stream_inlet inlet(found[0]);
  // The stream is opened before anything is sent, so that the first message is not missed.
  inlet.open_stream(5.0);

  const double before = navo::local_clock();
  // Six type letters go with five values, because T carries its value in the type itself. The
  // float 0.1 must come back as 0.1 and not with the extra digits it gets when widened to double.
  const auto send = navo_test::run_program(
      {"oscsend", "127.0.0.1", port, "/cue/go", "sifdhT", "scene-2", "3", "0.1", "0.25", "-5"});
  EXPECT_EQ(send.status, 0) << send.err;
  std::vector<std::string> sample;
  const double stamp = inlet.pull_sample(sample, 5.0);
  const double after = navo::local_clock();
  EXPECT_EQ(sample, (std::vector<std::string>{"/cue/go", "[\"scene-2\", 3, 0.1, 0.25, -5, true]"}));
  // A message without a time tag is stamped on the way through, so its stamp has to lie between
  // the two clock readings around the send and the pull.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // A bundle carries its time tag into the stamps of its messages; an address outside
  // --accept and a packet that is not OSC are counted, not published.
  lo_address to = lo_address_new("127.0.0.1", port.c_str());
  // Half a second in the past is far outside the 1 ms tolerance below, so a stamp taken on arrival
  // would not pass for the bundle's own.
  const double tagged = navo::local_clock() - 0.5;
  const auto tag = navo_cli::time_tag_of(tagged, navo_cli::wall_minus_local_ns());
  lo_bundle b = lo_bundle_new(lo_timetag{tag.seconds, tag.fraction});
  for (const char* address : {"/cue/a", "/other", "/cue/b"}) {
    lo_message m = lo_message_new();
    lo_message_add_int32(m, 1);
    lo_bundle_add_message(b, address, m);
  }
  EXPECT_GE(lo_send_bundle(to, b), 0);
  // Frees the messages along with the bundle, so they need no freeing of their own.
  lo_bundle_free_recursive(b);
  asio::io_context io;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A plain socket is used because liblo builds valid packets. These 10 bytes start like a bundle
  // but stop inside the 8-byte time tag that must follow the name. The explicit length keeps the
  // zero bytes in the string.
  raw.send_to(asio::buffer(std::string("#bundle\0\0\0", 10)),
              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(),
                                      static_cast<unsigned short>(std::stoi(port))));
  // Sent last, so its arrival shows that the bridge went on after the bad packet. It also means
  // that the earlier packets are in the counts before the bridge is stopped.
  lo_send(to, "/cue/last", "");
  lo_address_free(to);

  for (const char* address : {"/cue/a", "/cue/b"}) {
    const double s = inlet.pull_sample(sample, 5.0);
    EXPECT_EQ(sample, (std::vector<std::string>{address, "[1]"}));
    EXPECT_NEAR(s, tagged, 0.001);
  }
  inlet.pull_sample(sample, 5.0);
  EXPECT_EQ(sample, (std::vector<std::string>{"/cue/last", "[]"}));

  bridge.signal(SIGTERM);
  // 143 is 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(bridge.wait(), 143);
  const std::string err = bridge.err();
  EXPECT_NE(err.find("malformed packets: 1"), std::string::npos) << err;
  EXPECT_NE(err.find("addresses outside /cue: 1"), std::string::npos) << err;
  // The four are /cue/go, /cue/a, /cue/b and /cue/last.
  EXPECT_NE(err.find("4 messages published"), std::string::npos) << err;
}

TEST(osc, datagrams_that_are_not_osc_are_malformed_and_nothing_of_them_is_kept) {
  // Given no buffer, lo_message_serialise allocates one that the caller must free. The bytes are
  // copied into the string first. For "/a" there are 12: four each for the padded address, the
  // padded type tags and the float.
  const auto message = [](const char* address) {
    lo_message m = lo_message_new();
    lo_message_add_float(m, 0.5f);
    std::size_t size = 0;
    void* data = lo_message_serialise(m, address, nullptr, &size);
    std::string bytes(static_cast<const char*>(data), size);
    std::free(data);
    lo_message_free(m);
    return bytes;
  };
  const std::string good = message("/a");
  // OSC numbers are big-endian, so the highest byte goes first whatever the machine's own order
  // is.
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // A 16-byte bundle header: the name with its zero byte, then the time tag 0, 1, which OSC
  // defines as "immediately".
  const std::string head = std::string("#bundle\0", 8) + be32(0) + be32(1);
  std::string deep = good;
  // Wraps the good message one level deeper than the limit allows. The message inside is valid, so
  // depth alone is the reason to refuse it.
  for (int i = 0; i < navo_cli::max_bundle_depth + 1; ++i)
    deep = head + be32(static_cast<std::uint32_t>(deep.size())) + deep;
  struct case_t {
    const char* what;
    std::string bytes;
    std::size_t rows;
  };
  // A datagram counts as a whole: a bad second element also discards the good first one. The
  // oversized element claims 16 bytes where 12 are left, and the plain text is 12 bytes long, so
  // its length alone does not give it away.
  const case_t cases[] = {
      {"a message", good, 1},
      {"a bundle of two",
       head + be32(static_cast<std::uint32_t>(good.size())) + good +
           be32(static_cast<std::uint32_t>(good.size())) + good,
       2},
      {"an element longer than the bundle",
       head + be32(static_cast<std::uint32_t>(good.size() + 4)) + good, 0},
      {"a bad element after a good one",
       head + be32(static_cast<std::uint32_t>(good.size())) + good + be32(4) + "abcd", 0},
      {"a cut bundle header", std::string("#bundle\0\0\0\0", 12), 0},
      {"a message without a type tag string", std::string("/a\0\0", 4) + be32(1), 0},
      {"bundles nested too deep", deep, 0},
      {"text", "hello world!", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = navo_cli::read_datagram(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                           c.bytes.size(), 1.0, 0, "/");
    EXPECT_EQ(d.rows.size(), c.rows);
    // None of the valid cases is empty, so no rows and malformed must go together here.
    EXPECT_EQ(d.malformed, c.rows == 0);
  }
}

TEST(osc, arguments_of_every_type_are_written_as_json_that_reads_back_the_same) {
  lo_message m = lo_message_new();
  // Blobs become a string of hex digits, so the three bytes read 0a1bff. The MIDI bytes below
  // become a list of decimal numbers, with 0x90 as 144.
  const unsigned char bytes[] = {0x0a, 0x1b, 0xff};
  lo_blob blob = lo_blob_new(sizeof bytes, bytes);
  lo_message_add_blob(m, blob);
  const std::uint8_t midi[4] = {0, 0x90, 60, 127};
  lo_message_add_midi(m, const_cast<std::uint8_t*>(midi));
  lo_message_add_string(m, "a \"quoted\" cue");
  lo_message_add_char(m, 'x');
  // The float and the double must both print as 0.1, so a float has to be written with the digits
  // its own type needs.
  lo_message_add_float(m, 0.1f);
  lo_message_add_double(m, 0.1);
  // JSON has no NaN and no infinity, so this value and the infinitum below are expected as null,
  // just like nil.
  lo_message_add_float(m, std::numeric_limits<float>::quiet_NaN());
  // This is -(2^53 + 1), the first whole number in that direction that a double cannot hold.
  // Passing through a double would change its last digit.
  lo_message_add_int64(m, -9007199254740993LL);
  lo_message_add_nil(m);
  lo_message_add_false(m);
  lo_message_add_infinitum(m);
  std::size_t size = 0;
  void* data = lo_message_serialise(m, "/all", nullptr, &size);
  const auto d = navo_cli::read_datagram(static_cast<const std::uint8_t*>(data), size, 1.0, 0, "/");
  std::free(data);
  lo_message_free(m);
  lo_blob_free(blob);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0].arguments,
            "[\"0a1bff\", [0, 144, 60, 127], \"a \\\"quoted\\\" cue\", \"x\", 0.1, 0.1, null, "
            "-9007199254740993, null, false, null]");
}

TEST(osc, a_skeleton_laid_out_in_another_order_and_unit_is_read_from_its_description) {
  // One person: the tracking id first, then the joints backwards, each as confidence, z, y,
  // x, in millimetres.
  navo::stream_info info("reordered", "Mocap", 81, 30.0);
  // The markers keep the usual order while the channels run backwards. Joints must come out in
  // marker order, so reading them in channel order would fail.
  auto markers = info.desc().append_child("setup").append_child("markers");
  for (const char* j : joints) markers.append_child("marker").append_child_value("label", j);
  auto channels = info.desc().append_child("channels");
  channels.append_child("channel").append_child_value("type", "TrackingId");
  for (int j = 19; j >= 0; --j) {
    // Confidence is also declared in millimeters, yet 0.5 must come back unchanged: scaling
    // applies to positions alone. There is no quality flags channel, hence 81 channels and not 82.
    for (const char* type : {"Confidence", "PositionZ", "PositionY", "PositionX"}) {
      channels.append_child("channel")
          .append_child_value("marker", joints[j])
          .append_child_value("type", type)
          .append_child_value("unit", "millimeters");
    }
  }
  const auto layout = navo_cli::read_mocap_layout(info);
  EXPECT_TRUE(layout.problems.empty());
  ASSERT_EQ(layout.blocks.size(), 1u);
  std::vector<float> sample(81, 0.0f);
  sample[0] = 42.0f;
  for (int j = 0; j < 20; ++j) {
    // Channel 0 holds the id and the joints follow from the last to the first: joint 19 starts at
    // channel 1 and joint 0 at channel 77.
    const std::size_t at = 1 + 4 * (19 - j);
    sample[at] = 0.5f;                               // confidence
    sample[at + 1] = 2000.0f;                        // z
    sample[at + 2] = 10.0f * static_cast<float>(j);  // y
    sample[at + 3] = -250.0f;                        // x
  }
  const auto people = navo_cli::read_people(layout, sample);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].tracking_id, 42.0);
  ASSERT_EQ(people[0].joints.size(), 20u);
  EXPECT_EQ(layout.blocks[0].joints[3].label, "Head");
  for (int j = 0; j < 20; ++j) {
    SCOPED_TRACE(joints[j]);
    const auto& got = people[0].joints[static_cast<std::size_t>(j)];
    // Positions come back in meters: x of -250 becomes -0.25, z of 2000 becomes 2, and y for joint
    // 3 goes from 30 to 0.03.
    EXPECT_FLOAT_EQ(got.x, -0.25f);
    EXPECT_FLOAT_EQ(got.y, 0.01f * static_cast<float>(j));
    EXPECT_FLOAT_EQ(got.z, 2.0f);
    EXPECT_EQ(got.confidence, 0.5f);
  }
  // A block of zeros is nobody.
  EXPECT_TRUE(navo_cli::read_people(layout, std::vector<float>(81, 0.0f)).empty());
}

TEST(osc, command_lines_that_cannot_work_say_why) {
  struct case_t {
    std::vector<std::string> args;
    const char* message;
  };
  // Port 0 is refused for sending but accepted for listening, where it means a free port. The
  // remote case uses an address reserved for documentation, so no test machine should own it.
  const case_t cases[] = {
      {{"osc", "X"}, "give either --to [HOST:]PORT or --listen PORT"},
      {{"osc", "X", "--to", "9000", "--listen", "9001"},
       "give either --to [HOST:]PORT or --listen PORT"},
      {{"osc", "--listen", "9000"}, "--listen needs --name NAME"},
      {{"osc", "--listen", "70000", "--name", "X"},
       "--listen takes a port number from 0 to 65535, not '70000'"},
      {{"osc", "X", "--to", "host:0"},
       "--to takes [HOST:]PORT with a port from 1 to 65535, not 'host:0'"},
      {{"osc", "X", "--to", "192.0.2.1:9000"},
       "'192.0.2.1' (192.0.2.1) is not this machine; to send there, add --remote"},
      {{"osc", "X", "--to", "9000", "--accept", "/a"},
       "--accept and --receipt-stamps go with --listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = navo_run(c.args);
    // Status 2 marks a command line refused before any work starts, so these cases run in this
    // process and need no bridge or stream.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(osc, time_tags_count_from_1900_and_read_back_to_the_same_instant) {
  // With the system clock 1000 s ahead of local_clock(), local 0 is 1970-01-01 00:16:40 UTC.
  const std::int64_t offset_ns = 1000000000000LL;
  // -1000 s local plus the 1000 s offset is 1970-01-01 exactly. From 1900 that is 70 years with 17
  // leap days: 25567 days of 86400 s, or 2208988800 s.
  const auto t = navo_cli::time_tag_of(-1000.0, offset_ns);
  EXPECT_EQ(t.seconds, 2208988800u);
  EXPECT_EQ(t.fraction, 0u);
  // Half a second is half of 2^32 in the fraction field, 0x80000000.
  EXPECT_EQ(navo_cli::time_tag_of(-999.5, offset_ns).fraction, 0x80000000u);
  // One step of the fraction is about 0.23 ns, so a round trip cannot be exact, but 10 ns leaves
  // ample room even at a million seconds.
  for (const double local : {0.0, 12345.678901234, 1e6 + 0.25}) {
    EXPECT_NEAR(navo_cli::local_seconds_of(navo_cli::time_tag_of(local, offset_ns), offset_ns),
                local, 1e-8);
  }
}

}  // namespace

namespace {

TEST(osc, datagrams_dropped_while_the_bridge_could_not_keep_up_are_counted) {
  const std::string name = unique_name("osc-full");
  child_process bridge(navo_program({"osc", "--listen", "0", "--name", name}));
  const std::string ready = bridge.read_line(std::chrono::seconds(20)).value_or("");
  const auto colon = ready.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << ready;
  const std::string port = std::to_string(std::stoi(ready.substr(colon + 10)));

  const auto found = navo::find_streams("name", name, 1, 5.0);
  ASSERT_EQ(found.size(), 1u);
  navo::stream_inlet inlet(found[0]);
  inlet.open_stream(5.0);

  // Stopped, the bridge reads nothing: more datagrams than its socket's buffer holds are sent.
  // The kernel's count comes with the first datagram queued after a drop: the last one.
  bridge.signal(SIGSTOP);
  lo_address to = lo_address_new("127.0.0.1", port.c_str());
  for (int i = 0; i < 20000; ++i) lo_send(to, "/fader", "i", 5);
  bridge.signal(SIGCONT);
  // Sent again until it comes through: the buffer may still be full when it is first sent.
  std::vector<std::string> sample;
  // Each try sends one more /last and then drains the samples queued ahead of it, until a pull
  // times out and returns 0.0. Waiting for it before the signal matters, because the count of
  // drops arrives with that datagram.
  EXPECT_TRUE(navo_test::wait_until([&] {
    lo_send(to, "/last", "");
    while (inlet.pull_sample(sample, 0.05) != 0.0) {
      if (sample[0] == "/last") return true;
    }
    return false;
  }));
  lo_address_free(to);
  bridge.signal(SIGTERM);
  EXPECT_EQ(bridge.wait(), 143);
  const std::string err = bridge.err();
  const std::regex dropped("dropped for a full socket buffer: ([0-9]+)");
  std::smatch m;
  // The match refers to the characters of err, so err must be a named string that outlives it.
  ASSERT_TRUE(std::regex_search(err, m, dropped)) << err;
  // How many are dropped depends on the size of the socket's buffer, so the test asks just for
  // more than none.
  EXPECT_GT(std::stoi(m[1]), 0);
}

}  // namespace
