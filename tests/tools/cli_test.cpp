// The navo program's subcommands, run in-process against real outlets on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "format.hpp"
#include "hz.hpp"
#include "navo/navo.hpp"
#include "navo_run.hpp"
#include "program_run.hpp"
#include "support.hpp"
#include "viewer/stream_watch.hpp"

namespace {

using navo_test::unique_name;
using navo_test::wait_until;

using navo_test::child_process;
using navo_test::navo_program;
using navo_test::navo_run;
using navo_test::run_program;
using navo_test::run_result;

// Splits at newlines and drops them, so "a\nb\n" and "a\nb" both give two lines, and a missing
// final newline does not show here. Empty text gives an empty vector, which is why callers check
// the size before they use an index, or use at(), which throws.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stream of three float channels at 100 Hz: two labelled, one not, and a nested element.
class declared_stream : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one gets a stream under a fresh name. The third
  // channel has no label on purpose: the tests below expect the tools to call it "ch2", after its
  // index counted from 0.
  void SetUp() override {
    name_ = unique_name("tools");
    source_id_ = name_ + "-source";
    navo::stream_info info(name_, "ToolsTest", 3, 100.0, navo::channel_format_t::float32,
                           source_id_);
    auto channels = info.desc().append_child("channels");
    channels.append_child("channel")
        .append_child_value("label", "a")
        .append_child_value("unit", "volts");
    channels.append_child("channel").append_child_value("label", "b");
    channels.append_child("channel");
    info.desc().append_child("acquisition").append_child_value("manufacturer", "Bench rig");
    outlet_.emplace(info);
    // Kept as a copy, so a test can still name the stream by uid without going through outlet_.
    uid_ = outlet_->info().uid();
  }

  // Runs also when an ASSERT left the test body early. The pusher uses outlet_ and stop_, and
  // destroying a std::thread that is still joinable ends the whole process, so it has to be joined
  // before the members go.
  void TearDown() override { stop_pushing(); }

  // Pushes {k, k / 2, -k} stamped 1000 + k / 100 for k = 0, 1, ... until stopped.
  void start_pushing() {
    // The thread works on the fixture's members through this, so outlet_ must hold an outlet for
    // as long as it runs. stop_ is never set back to false, so a test can start pushing once only.
    pusher_ = std::thread([this] {
      for (int k = 0; !stop_; ++k) {
        // A float holds each whole number up to 2^24 exactly, and its half as well, so the tests
        // can compare the second channel with k / 2 for equality. At one sample every 2 ms that
        // limit is hours away.
        const auto v = static_cast<float>(k);
        // The stamps are computed, not read from a clock: k = 250 gives 1002.5, whenever it is
        // pushed. They advance 10 ms a sample while the loop sleeps only 2 ms, which keeps the
        // tests short and the declared 100 Hz true by the stamps.
        outlet_->push_sample(std::vector<float>{v, v / 2, -v}, 1000.0 + k / 100.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // The flag has to be set before the join, or the join would wait for a loop that does not end.
  // Without a running thread joinable() is false, so this may be called when nothing was started,
  // and more than once.
  void stop_pushing() {
    stop_ = true;
    if (pusher_.joinable()) pusher_.join();
  }

  std::string name_;
  std::string source_id_;
  std::string uid_;
  std::optional<navo::stream_outlet> outlet_;
  std::thread pusher_;
  // Atomic because the test's thread writes it while the pusher reads it.
  std::atomic<bool> stop_{false};
};

TEST_F(declared_stream, list_prints_a_row_per_stream) {
  const auto r = navo_run({"list", "--wait", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  // The heading is matched apart from the rows: the spaces between columns may vary in number, but
  // the columns and their order may not.
  EXPECT_TRUE(std::regex_search(
      lines.front(),
      std::regex("^NAME +TYPE +CHANNELS +RATE +FORMAT +SOURCE ID +HOST +UID +ACCESS$")))
      << lines.front();
  // Anchored at both ends, so one more column or any trailing text fails the match.
  const std::regex row("^" + name_ + " +ToolsTest +3 +100 Hz +float32 +" + source_id_ + " +" +
                       outlet_->info().hostname() + " +" + uid_ + " +open$");
  // Rows are counted instead of comparing the whole output, because streams of other processes may
  // be listed too. Counting also catches a stream that is listed twice, which a plain search would
  // pass.
  int matching = 0;
  for (const auto& line : lines) matching += std::regex_search(line, row) ? 1 : 0;
  EXPECT_EQ(matching, 1) << r.out;
}

TEST_F(declared_stream, list_json_describes_each_stream) {
  const auto r = navo_run({"list", "--wait", "2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto streams = nlohmann::json::parse(r.out);
  ASSERT_TRUE(streams.is_array());
  // Found by uid, since the array may hold other visible streams in any order.
  const auto it =
      std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s["uid"] == uid_; });
  ASSERT_NE(it, streams.end()) << r.out;
  EXPECT_EQ((*it)["name"], name_);
  EXPECT_EQ((*it)["type"], "ToolsTest");
  EXPECT_EQ((*it)["channel_count"], 3);
  EXPECT_EQ((*it)["nominal_srate"], 100.0);
  EXPECT_EQ((*it)["channel_format"], "float32");
  EXPECT_EQ((*it)["source_id"], source_id_);
  EXPECT_EQ((*it)["hostname"], outlet_->info().hostname());
}

TEST_F(declared_stream, show_prints_the_declaration_and_description_tree) {
  const auto by_name = navo_run({"show", name_});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  // Compared as a prefix of the output, so the order and the alignment of these fields are fixed,
  // while lines between them and the description are left open.
  const std::string head = "name:        " + name_ +
                           "\ntype:        ToolsTest\nchannels:    3\n"
                           "rate:        100 Hz\nformat:      float32\nsource id:   " +
                           source_id_ + "\nhost:        " + outlet_->info().hostname() +
                           "\nuid:         " + uid_ + "\n";
  EXPECT_EQ(by_name.out.substr(0, head.size()), head);
  const std::string tree =
      "description:\n"
      "  channels\n"
      "    channel\n"
      "      label: a\n"
      "      unit: volts\n"
      "    channel\n"
      "      label: b\n"
      "    channel\n"
      "  acquisition\n"
      "    manufacturer: Bench rig\n";
  // The sizes are unsigned: if the output were shorter than the tree, the subtraction below would
  // wrap round to a huge position and substr would throw, hiding the output that explains the
  // failure.
  ASSERT_GE(by_name.out.size(), tree.size());
  EXPECT_EQ(by_name.out.substr(by_name.out.size() - tree.size()), tree) << by_name.out;

  // The other ways of naming the stream find the same declaration.
  for (const auto& selector :
       std::vector<std::vector<std::string>>{{"--uid", uid_}, {"--source-id", source_id_}}) {
    // Names the option under test in each failure message of this pass.
    SCOPED_TRACE(selector.front());
    const auto r = navo_run({"show", selector[0], selector[1]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, by_name.out);
  }
}

TEST(printable, escapes_what_a_terminal_would_act_on_and_nothing_else) {
  struct case_t {
    std::string text;
    std::string shown;
  };
  // The string with a NUL is built with its length, as a plain literal would end at the NUL. Two
  // literals are split because a hex escape takes all hex digits that follow: "\x07del" would be
  // read as \x07de and an l. The backslash is itself doubled, so that a name containing the two
  // characters \r cannot be mistaken for an escaped carriage return.
  const case_t cases[] = {
      {"Orvessa0", "Orvessa0"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\x1b[2Jb", "a\\e[2Jb"},
      {"x\ry\nz\t", "x\\ry\\nz\\t"},
      {"bell\x07"
       "del\x7f",
       "bell\\x07del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},                     // CSI as one character
      {"bad \xff\xc3", "bad \\xff\\xc3"},    // no UTF-8
      {"long \xc0\xaf", "long \\xc0\\xaf"},  // an overlong '/'
  };
  for (const case_t& c : cases) {
    // The trace uses the escaped form, so a failure does not send the raw control characters to
    // the terminal.
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(navo_cli::printable(c.text), c.shown);
  }
}

TEST(printable, list_show_and_echo_print_names_from_the_network_escaped) {
  const std::string base = unique_name("ctl");
  // ESC ]0; up to BEL sets the window title of many terminals, and a carriage return lets the text
  // after it overwrite the start of the line. The source id is the plain base, so the stream can
  // be selected below without control characters among the arguments.
  const std::string name = base + "\x1b]0;owned\x07\rX";
  const std::string shown = base + "\\e]0;owned\\x07\\rX";
  navo::stream_info info(name, "T\x1b[31m", 1, 100.0, navo::channel_format_t::float32, base);
  info.desc()
      .append_child("channels")
      .append_child("channel")
      .append_child_value("label", "l\rabel");
  info.desc().append_child("note").set_value("v\x1b[1m");
  navo::stream_outlet outlet(info);

  const auto listed = navo_run({"list", "--wait", "2"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // These two searches look at the whole output, so an escape character let through in any column
  // fails the test, not only one in the name.
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(listed.out.find('\r'), std::string::npos);
  // The row may be the first line or a later one, hence the alternative at the front. The type is
  // matched in its escaped form too, followed by the channel count.
  EXPECT_TRUE(std::regex_search(
      listed.out, std::regex("(^|\n)" + base + R"(\\e\]0;owned\\x07\\rX +T\\e\[31m +1 )")))
      << listed.out;

  const auto shown_run = navo_run({"show", "--source-id", base});
  ASSERT_EQ(shown_run.status, 0) << shown_run.err;
  EXPECT_EQ(shown_run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown_run.out.find('\r'), std::string::npos);
  EXPECT_NE(shown_run.out.find("name:        " + shown + "\n"), std::string::npos) << shown_run.out;
  EXPECT_NE(shown_run.out.find("      label: l\\rabel\n"), std::string::npos) << shown_run.out;
  EXPECT_NE(shown_run.out.find("  note: v\\e[1m\n"), std::string::npos) << shown_run.out;

  std::atomic<bool> stop{false};
  // Pushes over and over until echo has returned, because the test does not know when echo's inlet
  // is ready to receive.
  std::thread pusher([&] {
    while (!stop) {
      outlet.push_sample(std::vector<float>{1.f});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto echoed = navo_run({"echo", "--source-id", base, "--count", "1"});
  // The thread is stopped and joined before the first ASSERT. A failing ASSERT returns at once,
  // and leaving the scope with a joinable thread would end the test program.
  stop = true;
  pusher.join();
  ASSERT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out.find('\r'), std::string::npos);
  EXPECT_NE(echoed.out.find(" l\\rabel=1\n"), std::string::npos) << echoed.out;
}

TEST_F(declared_stream, show_xml_prints_the_document_as_it_travels) {
  const auto r = navo_run({"show", name_, "--xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reference document comes through an inlet of this process, found by uid, so it too has
  // been sent by the outlet. When no stream is found within 5 s, at(0) throws and the test fails.
  // The tool may add the final newline and nothing else.
  navo::stream_inlet inlet(navo::find_streams("uid", uid_, 1, 5.0).at(0));
  EXPECT_EQ(r.out, inlet.info(5.0).as_xml() + "\n");
}

// A description nested 200,000 levels deep: the library carries it, and the tools once
// overflowed their stack printing it.
constexpr int deep_levels = 200000;

// Builds a single chain: desc holds one "level", which holds the next, and so on, and only the
// innermost has a value. The loop moves its handle down one element a turn, so building the chain
// needs no recursion.
navo::stream_info deeply_described(const std::string& name) {
  navo::stream_info info(name, "ToolsTest", 1, 10.0, navo::channel_format_t::float32,
                         name + "-source");
  auto level = info.desc();
  for (int i = 0; i < deep_levels; ++i) level = level.append_child("level");
  level.set_value("bottom");
  return info;
}

TEST(description, show_prints_a_deep_description_down_to_a_bound) {
  const std::string name = unique_name("tools-deep");
  navo::stream_outlet outlet(deeply_described(name));
  const auto r = navo_run({"show", name});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  // Finds the heading as a whole line, so the fields printed before it do not matter. The lines
  // from here to the end are counted next.
  const auto tree = std::find(lines.begin(), lines.end(), "description:");
  ASSERT_NE(tree, lines.end());
  const auto depth = static_cast<int>(navo_cli::max_description_depth);
  // One heading, one line for each level down to the bound, and one closing line. With a bound of
  // 3 that would be "description:", three "level" lines indented by 2, 4 and 6 spaces, then the
  // notice indented by 8 that 199997 more elements follow: 5 lines in all.
  ASSERT_EQ(lines.end() - tree, 1 + depth + 1);
  EXPECT_EQ(*(tree + depth), std::string(2 * depth, ' ') + "level");
  EXPECT_EQ(lines.back(), std::string(2 * depth + 2, ' ') + "... " +
                              std::to_string(deep_levels - depth) +
                              " more elements nested deeper than " + std::to_string(depth) +
                              " levels (--xml prints them)");
}

// Needs no outlet, since declaration_json takes a stream_info directly.
TEST(description, viewer_json_of_a_deep_description_is_cut_at_the_bound) {
  const auto info = deeply_described(unique_name("tools-deep"));
  const auto declaration = nlohmann::json::parse(navo_cli::declaration_json(info));
  EXPECT_EQ(declaration["kind"], "declaration");
  EXPECT_EQ(declaration["channel_count"], 1);
  // A pointer walks down the parsed document, so no element is copied and the test itself does not
  // recurse.
  const nlohmann::json* element = &declaration["desc"];
  EXPECT_EQ((*element)["name"], "desc");
  std::size_t depth = 0;
  // Stops at the first element without children. desc counts as depth 0, so with a bound of 3 the
  // walk would end at the third "level", and that one has to carry the mark.
  while (!(*element)["children"].empty()) {
    ASSERT_EQ((*element)["children"].size(), 1u);
    element = &(*element)["children"][0];
    ++depth;
  }
  EXPECT_EQ(depth, navo_cli::max_description_depth);
  EXPECT_EQ((*element)["name"], "level");
  EXPECT_EQ((*element)["cut"], true);
  // A shallow description comes whole, siblings in order and without the mark.
  navo::stream_info flat("flat", "ToolsTest", 1, 10.0, navo::channel_format_t::float32,
                         "flat-source");
  flat.desc().append_child_value("a", "1");
  flat.desc().append_child("b").append_child_value("c", "\"quoted\"");
  // Comparing parsed values ignores white space and the order of the keys, but not the order of
  // the children arrays. A key too many, such as "cut" on an element that was not cut, makes the
  // two unequal.
  EXPECT_EQ(nlohmann::json::parse(navo_cli::declaration_json(flat))["desc"],
            nlohmann::json::parse(R"({"name":"desc","value":"","children":[
                {"name":"a","value":"1","children":[]},
                {"name":"b","value":"","children":[{"name":"c","value":"\"quoted\"","children":[]}]}]})"));
}

// Parses "TIMESTAMP  a=V b=V/2 ch2=-V" into the pushed k, checking labels, values and stamp.
int parse_text_line(const std::string& line) {
  // Static, so the expression is compiled once for all lines. The minus sign of ch2 is optional,
  // so a zero is accepted with or without one, and stoi reads both as 0.
  static const std::regex form(R"(^(\d+\.\d{6})  a=(\d+) b=([\d.]+) ch2=(-?\d+)$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) {
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // int. The failure is recorded here, and -1, which is never a pushed k, goes back to the
    // caller.
    ADD_FAILURE() << "unexpected line: " << line;
    return -1;
  }
  const int k = std::stoi(m[2]);
  EXPECT_EQ(std::stod(m[3]), k / 2.0) << line;
  EXPECT_EQ(std::stoi(m[4]), -k) << line;
  char stamp[32];
  // The expected stamp is formatted to six decimals and compared as text, so the number of digits
  // printed is checked along with the value.
  std::snprintf(stamp, sizeof stamp, "%.6f", 1000.0 + k / 100.0);
  EXPECT_EQ(m[1].str(), stamp) << line;
  return k;
}

TEST_F(declared_stream, echo_prints_labelled_samples_with_their_time_stamps) {
  start_pushing();
  const auto r = navo_run({"echo", name_, "--count", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // echo joins a running stream, so the first k is not known beforehand. Only the steps from it
  // are fixed: the next two lines must be the very next samples.
  const int first = parse_text_line(lines[0]);
  EXPECT_EQ(parse_text_line(lines[1]), first + 1);
  EXPECT_EQ(parse_text_line(lines[2]), first + 2);
}

TEST_F(declared_stream, echo_every_thins_and_machine_formats_parse) {
  start_pushing();
  {
    // --count counts printed samples, not received ones. Three lines with --every 4 are samples
    // first, first + 4 and first + 8, so nine have to arrive.
    const auto r = navo_run({"echo", name_, "--count", "3", "--every", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    const int first = parse_text_line(lines[0]);
    EXPECT_EQ(parse_text_line(lines[1]), first + 4);
    EXPECT_EQ(parse_text_line(lines[2]), first + 8);
  }
  {
    const auto r = navo_run({"echo", "--uid", uid_, "--count", "2", "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // Two samples and the heading line, which --count does not include.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "timestamp,a,b,ch2");
    const std::regex row(R"(^(\d+\.\d{6}),(\d+),([\d.]+),(-?\d+)$)");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
      EXPECT_EQ(std::stod(m[3]), std::stoi(m[2]) / 2.0);
    }
  }
  {
    const auto r = navo_run({"echo", name_, "--count", "2", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    // Each line has to parse as a document of its own: the output is one object a line, not one
    // array around them.
    for (const auto& line : lines) {
      const auto j = nlohmann::json::parse(line);
      // The sample number is read back from channel a and predicts everything else on the line, so
      // it does not matter which samples echo happened to catch.
      const double k = j["values"]["a"].get<double>();
      EXPECT_EQ(j["values"]["b"].get<double>(), k / 2) << line;
      EXPECT_EQ(j["values"]["ch2"].get<double>(), -k) << line;
      EXPECT_NEAR(j["timestamp"].get<double>(), 1000.0 + k / 100.0, 1e-6) << line;
    }
  }
}

TEST_F(declared_stream, echo_corrected_maps_stamps_onto_this_clock) {
  start_pushing();
  const auto r = navo_run({"echo", name_, "--count", "2", "--json", "--corrected"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& line : lines_of(r.out)) {
    const auto j = nlohmann::json::parse(line);
    // Producer and consumer share this machine's clock, so the offset is close to zero.
    EXPECT_NEAR(j["timestamp"].get<double>(), 1000.0 + j["values"]["a"].get<double>() / 100.0, 0.05)
        << line;
  }
}

TEST_F(declared_stream, echo_says_when_the_stream_ends) {
  // Runs on a thread of its own, so the test can end the stream while echo waits for more. The
  // count is far above the one sample pushed, so echo cannot finish by reaching it.
  auto echo = std::async(std::launch::async, [&] {
    return navo_run({"echo", name_, "--count", "1000000"});
  });
  // The outlet must not go before echo is connected, or echo would have no stream whose end it
  // could report.
  ASSERT_TRUE(wait_until([&] { return outlet_->have_consumers(); }));
  outlet_->push_sample(std::vector<float>{1, 2, 3});
  // Destroying the outlet is what ends the stream. No pusher runs in this test, so nothing else
  // uses outlet_ at this point.
  outlet_.reset();
  ASSERT_EQ(echo.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto r = echo.get();
  EXPECT_EQ(r.status, 1);
  // The one sample may or may not get through before the end, so both counts are accepted. The
  // wording and status 1 must be the same in either case.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("^navo echo: the stream ended after [01] samples received\n$")))
      << r.err;
}

// Nothing is pushed here: the stream is found but stays silent, which must give another message
// than a stream that is not found.
TEST_F(declared_stream, echo_times_out_without_samples) {
  const auto r = navo_run({"echo", name_, "--timeout", "0.3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "navo echo: no sample within 0.3 s\n");
}

TEST(echo, prints_each_channel_format_exactly) {
  struct case_t {
    const char* what;
    navo::channel_format_t format;
    // The element type of the vector decides which push_sample is called, so each format brings
    // its own function.
    std::function<void(navo::stream_outlet&)> push;
    const char* text;  // the values part of the line
    const char* json;  // the "values" object of --json
  };
  const case_t cases[] = {
      {"float32", navo::channel_format_t::float32,
       [](navo::stream_outlet& o) {
         // As a double, 0.1f is 0.100000001490116. The line must show the short form that reads
         // back as the same float.
         o.push_sample(std::vector<float>{0.1f, -2.5f});
       },
       "ch0=0.1 ch1=-2.5", R"({"ch0":0.1,"ch1":-2.5})"},
      {"double64", navo::channel_format_t::double64,
       [](navo::stream_outlet& o) {
         o.push_sample(std::vector<double>{0.1, 1e-300});
       },
       "ch0=0.1 ch1=1e-300", R"({"ch0":0.1,"ch1":1e-300})"},
      // Past 2^53 an int64 would not survive a trip through double.
      {"int64", navo::channel_format_t::int64,
       [](navo::stream_outlet& o) {
         // 9007199254740993 is 2^53 + 1, and the nearest double is 9007199254740992, so a detour
         // through double would show in the last digit.
         o.push_sample(std::vector<std::int64_t>{9007199254740993, -1});
       },
       "ch0=9007199254740993 ch1=-1", R"({"ch0":9007199254740993,"ch1":-1})"},
      {"int8", navo::channel_format_t::int8,
       [](navo::stream_outlet& o) {
         // The two ends of the int8 range. They must come out as numbers, although a C++ stream
         // writes an int8_t as a character.
         o.push_sample(std::vector<std::int8_t>{-128, 127});
       },
       "ch0=-128 ch1=127", R"({"ch0":-128,"ch1":127})"},
      {"string", navo::channel_format_t::string,
       [](navo::stream_outlet& o) {
         // Strings are printed in quotes with inner quotes and newlines escaped, so a value with a
         // newline still takes one line and one with a space still reads as one value.
         o.push_sample(std::vector<std::string>{"two words", "say \"hi\"\n"});
       },
       R"(ch0="two words" ch1="say \"hi\"\n")", R"({"ch0":"two words","ch1":"say \"hi\"\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("tools-format");
    // Declared without labels, so the channels have to appear as ch0 and ch1.
    navo::stream_outlet outlet(navo::stream_info(name, "ToolsTest", 2, 100.0, c.format));
    for (const auto* style : {"text", "json"}) {
      std::atomic<bool> done{false};
      // The thread refers to done, c and outlet, which all outlive it because it is joined within
      // the same pass.
      std::thread pusher([&] {
        while (!done) {
          c.push(outlet);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      std::vector<std::string> args{"echo", name, "--count", "1"};
      if (std::string(style) == "json") args.push_back("--json");
      const auto r = navo_run(args);
      done = true;
      pusher.join();
      ASSERT_EQ(r.status, 0) << r.err;
      if (std::string(style) == "json") {
        // The 9 is the length of "values": with its quotes and colon. What follows must be exactly
        // the object, the brace that closes the line's outer object and a newline, so "values" has
        // to be the last key.
        const std::string values = r.out.substr(r.out.find("\"values\":") + 9);
        EXPECT_EQ(values, std::string(c.json) + "}\n");
      } else {
        // Two spaces part the time stamp from the values. The samples are pushed without a stamp
        // of the test's choosing, so the text up to there is skipped.
        EXPECT_EQ(r.out.substr(r.out.find("  ") + 2), std::string(c.text) + "\n");
      }
    }
  }
}

// An output whose first write blocks until release(), standing in for a stalled terminal.
class stalled_output : public std::streambuf {
 public:
  // The flag changes under the mutex, so a writer that has just found it false cannot miss the
  // notification before it starts to wait.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool written() const { return written_; }

 protected:
  // Marks the write, then waits. The wait lets go of the mutex, so release() can take it
  // meanwhile. Once released_ is true, later writes pass without waiting. The text is thrown away
  // and reported as written in full, so the ostream stays in a good state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    written_ = true;
    cv_.wait(lock, [this] { return released_; });
    return n;
  }
  // The buffer has no memory of its own, so a single character written to the stream lands here
  // and is passed on as a write of one. For eof there is nothing to write, and the result must be
  // some value other than eof, as eof would mean failure.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  // Atomic so that written() can be polled without taking the mutex.
  std::atomic<bool> written_{false};
};

TEST(echo, reports_samples_lost_while_it_could_not_keep_up) {
  // At 10 Hz the consumer keeps 360 s = 3600 samples; a stalled echo misses the rest.
  const std::string name = unique_name("tools-loss");
  navo::stream_outlet outlet(navo::stream_info(name, "ToolsTest", 1, 10.0));
  stalled_output stalled;
  std::ostream out(&stalled);
  std::ostringstream err;
  // Calls run() directly, because it takes the output stream as an argument and the stalled one
  // has to be passed in. err is written by this thread, so the test reads it only after the future
  // is ready.
  auto echo = std::async(std::launch::async, [&] {
    return navo_cli::run({"echo", name, "--count", "2"}, out, err);
  });
  ASSERT_TRUE(wait_until([&] { return outlet.wait_for_consumers(0.1); }));
  outlet.push_sample(std::vector<float>{0});
  // Waits until echo is stuck inside its first write. Only from then on does it stop taking
  // samples, so the burst must not begin earlier.
  ASSERT_TRUE(wait_until([&] { return stalled.written(); }));
  // 10,000 samples against room for 3,600: a consumer that takes none of them cannot keep them
  // all.
  for (int k = 1; k <= 10000; ++k) outlet.push_sample(std::vector<float>{static_cast<float>(k)});
  // A gap shows only once a later sample arrives: when the burst's tail was dropped on the
  // way, this one reveals it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  outlet.push_sample(std::vector<float>{10001});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Comes after the last sample had time to arrive, so echo meets the gap as it goes on reading.
  // Its second printed line completes --count 2, and it ends with status 0 in spite of the loss.
  stalled.release();
  ASSERT_EQ(echo.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(echo.get(), 0);
  // The figures depend on timing and are left open, and so is whatever follows the first line.
  EXPECT_TRUE(
      std::regex_search(err.str(), std::regex("^navo echo: \\d+ samples lost \\(\\d+ in all\\)\n")))
      << err.str();
}

TEST(cli, exit_statuses_and_messages) {
  // A unique name, so no stream that happens to be visible can match it.
  const std::string missing = unique_name("tools-missing");
  struct case_t {
    std::vector<std::string> args;
    int status;
    std::string err_first_line;
  };
  // Status 2 stands for a command line that cannot be carried out as written, status 1 for a
  // correct one that failed. The last two cases show the order of the checks: the same absent
  // recording gives 2 when --uid contradicts it, as the options are judged before the file is
  // opened, and 1 when the options are in order.
  const case_t cases[] = {
      {{"show", missing, "--wait", "0.3"},
       1,
       "navo show: no stream named '" + missing + "' found within 0.3 s"},
      {{"echo", "--uid", missing, "--wait", "0.3"},
       1,
       "navo echo: no stream with uid '" + missing + "' found within 0.3 s"},
      {{"echo", "--source-id", missing, "--wait", "0.3"},
       1,
       "navo echo: no stream with source id '" + missing + "' found within 0.3 s"},
      {{}, 2, "Usage: navo COMMAND [OPTIONS]"},
      {{"frobnicate"}, 2, "navo: unknown command 'frobnicate'"},
      {{"show"}, 2, "navo show: name one stream: NAME, --uid UID or --source-id ID"},
      {{"show", "a", "--uid", "b"},
       2,
       "navo show: name one stream: NAME, --uid UID or --source-id ID"},
      {{"echo", "a", "--json", "--csv"}, 2, "navo echo: --json and --csv exclude each other"},
      {{"echo", "a", "--every", "0"},
       2,
       "navo echo: --every takes a whole number from 1 to 9223372036854775807, not '0'"},
      {{"echo", "a", "--count", "-1"},
       2,
       "navo echo: --count takes a whole number from 1 to 9223372036854775807, not '-1'"},
      {{"echo", "a", "--timeout=soon"},
       2,
       "navo echo: --timeout takes a number of seconds, more than 0, not 'soon'"},
      {{"hz", "a", "--window", "1"},
       2,
       "navo hz: --window takes a whole number of samples from 2 to 100000, not '1'"},
      {{"list", "--wait", "-1"}, 2, "navo list: --wait must be 0 or more seconds"},
      {{"list", "--wait"}, 2, "navo list: --wait needs a value"},
      {{"list", "--bogus"}, 2, "navo list: there is no option --bogus"},
      {{"show", "a", "b"},
       2,
       "navo show: one name at most; put other words after an option that takes them"},
      {{"view", "--port", "70000"},
       2,
       "navo view: --port takes a port number from 0 to 65535, not '70000'"},
      {{"view", "--stream", "a", "--uid", "b"},
       2,
       "navo view: name one stream: --stream NAME, --uid UID or --source-id ID"},
      // A near miss is offered, never taken.
      {{"lst"}, 2, "navo: unknown command 'lst' (did you mean 'list'?)"},
      {{"Echo"}, 2, "navo: unknown command 'Echo' (did you mean 'echo'?)"},
      {{"echo", "a", "--cont", "3"},
       2,
       "navo echo: there is no option --cont (did you mean '--count'?)"},
      {{"list", "--jsno"}, 2, "navo list: there is no option --jsno (did you mean '--json'?)"},
      {{"list", "--frobnicate"}, 2, "navo list: there is no option --frobnicate"},
      // Options that cannot both hold are refused, not settled by one of them.
      {{"record", "x.navo", "--name", "A", "--all"},
       2,
       "navo record: --all records every stream; leave out --name, --type and --source-id, or "
       "--all"},
      {{"export", "x.navo", "--csv", "d", "--mat", "m.mat"},
       2,
       "navo export: --csv, --mat and --bvh exclude each other; export once for each"},
      {{"export", "x.navo", "--bvh", "d", "--channels", "0"},
       2,
       "navo export: --channels and --bvh exclude each other: a skeleton needs all its joints"},
      {{"export", "x.navo", "--csv", "d", "--from", "-1"},
       2,
       "navo export: --from takes a number of seconds into the recording, 0 or more, not '-1'"},
      {{"play", "x.navo", "--from", "5", "--to", "2"},
       2,
       "navo play: --to 2 is not after --from 5"},
      {{"view", missing + ".navo", "--uid", "b"},
       2,
       "navo view: a recording is shown whole: FILE takes no --stream, --uid or --source-id"},
      {{"view", missing + ".navo", "--port", "0"},
       1,
       "navo view: " + missing + ".navo: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)"
                                : c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = navo_run(c.args);
    EXPECT_EQ(r.status, c.status);
    // at() throws when nothing was written to the error output, so a silent failure is reported as
    // a failed test.
    EXPECT_EQ(lines_of(r.err).at(0), c.err_first_line);
    EXPECT_EQ(r.out, "");
    // Only usage errors of a known command end with the pointer to that command's help. A call
    // without arguments and an unknown command have none to point to, so they are left out here.
    if (c.status == 2 && !c.args.empty() &&
        c.err_first_line.rfind("navo: unknown command", 0) != 0) {
      EXPECT_EQ(r.err.find("option '"), std::string::npos) << r.err;  // no parser phrasing
      EXPECT_EQ(lines_of(r.err).back(), "Try 'navo " + c.args.front() + " --help'.");
    }
  }
}

TEST(cli, help_and_version_work_for_every_command) {
  for (const std::string command :
       {"list", "show", "echo", "hz", "view", "keygen", "export", "play"}) {
    SCOPED_TRACE(command);
    const auto help = navo_run({"help", command});
    EXPECT_EQ(help.status, 0);
    // Both ways of asking for help must give the same text, so the checks below need only one of
    // them.
    EXPECT_EQ(help.out, navo_run({command, "--help"}).out);
    // rfind with position 0 looks at the start only, so this means "begins with".
    EXPECT_EQ(help.out.rfind("Usage: navo " + command, 0), 0u) << help.out;
    // The usage lines name every option the command takes.
    const std::string usage = help.out.substr(0, help.out.find("\n\n"));
    std::smatch m;
    // Goes through the help text option by option: each match is a line with a long option, if
    // need be after "-h, ", and the search goes on in the text behind it. An option that is
    // described but absent from the usage paragraph fails.
    for (std::string rest = help.out;
         std::regex_search(rest, m, std::regex("\n  (?:-h, )?(--[a-z-]+)")); rest = m.suffix()) {
      // These are given by position (export and play name --name in their usage).
      if (m[1] != "--name" && m[1] != "--secret-file" && m[1] != "--file") {
        EXPECT_NE(usage.find(m[1].str()), std::string::npos) << m[1];
      }
    }
    const auto version = navo_run({command, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "navo " + std::string(navo::library_version()) + "\n");
  }
  EXPECT_EQ(navo_run({"help", "frobnicate"}).status, 2);
}

TEST(cli, a_name_two_streams_share_lists_both_and_picks_neither) {
  const std::string name = unique_name("twin");
  // Both outlets are made from one declaration, so name and source id are the same and only the
  // uid tells them apart.
  const navo::stream_info declared(name, "ToolsTest", 1, 10.0, navo::channel_format_t::float32,
                                   "sim-0");
  navo::stream_outlet first(declared);
  navo::stream_outlet second(declared);
  // Every command that needs one stream is tried, by name and once by the shared source id. Each
  // must refuse before it prints any output or starts serving.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"show", name},
                                             {"echo", name, "--count", "1"},
                                             {"hz", name, "--reports", "1"},
                                             {"show", "--source-id", "sim-0"},
                                             {"view", "--stream", name, "--port", "0"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const auto r = navo_run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    // The message, the heading and a row for each of the two streams make four lines. ASSERT,
    // because lines[0] and lines[1] are read next.
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_NE(lines[0].find("pick one with --uid UID (or --source-id ID"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex("^  NAME +SOURCE ID +HOST +UID$")))
        << lines[1];
    // Each outlet must have a row with its own uid, in whatever order the two are listed.
    for (const navo::stream_outlet* o : {&first, &second}) {
      const std::regex row("^  " + name + " +sim-0 +" + o->info().hostname() + " +" +
                           o->info().uid() + "$");
      bool listed = false;
      for (const auto& line : lines) listed = listed || std::regex_search(line, row);
      EXPECT_TRUE(listed) << r.err;
    }
  }
  const auto by_uid = navo_run({"show", "--uid", second.info().uid()});
  EXPECT_EQ(by_uid.status, 0) << by_uid.err;
}

TEST(echo, ends_the_same_way_with_and_without_count_counting_samples_received) {
  for (const bool with_count : {false, true}) {
    SCOPED_TRACE(with_count ? "with --count" : "without --count");
    const std::string name = unique_name("ending");
    // Optional, so that the test can end the stream by destroying the outlet before the scope
    // ends.
    auto outlet =
        std::make_optional<navo::stream_outlet>(navo::stream_info(name, "ToolsTest", 1, 10.0));
    std::vector<std::string> args{"echo", name, "--every", "2"};
    if (with_count) args.insert(args.end(), {"--count", "1000"});
    // args is taken by reference. It is declared before the future, whose destructor waits for the
    // task, so it outlives the run even when an ASSERT returns early.
    auto echo = std::async(std::launch::async, [&args] { return navo_run(args); });
    ASSERT_TRUE(outlet->wait_for_consumers(10.0));
    // With --every 2 the first and the third sample are printed. The output therefore has two
    // lines while the message speaks of 3 samples received, with or without a --count that is
    // never reached.
    for (int k = 0; k < 3; ++k) outlet->push_sample(std::vector<float>{1});
    outlet.reset();
    ASSERT_EQ(echo.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto r = echo.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "navo echo: the stream ended after 3 samples received\n");
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;  // every second one printed
  }
}

TEST(hz, window_figures_come_from_the_stamps_and_arrivals_are_a_figure_of_their_own) {
  // The window holds three samples. add() takes the stamp, the arrival time and the latency, where
  // nullopt means that none is known.
  navo_cli::rate_window window(3);
  EXPECT_FALSE(window.figures(0).rate);  // nothing yet
  window.add(5.0, 50.0, std::nullopt);   // falls out of the window below
  window.add(10.0, 60.0, std::nullopt);
  // Pushed as one chunk: the three arrive at once, their stamps say when they were taken.
  window.add(10.1, 60.0, 0.002);
  window.add(10.3, 60.0, 0.004);
  // Stamps 10.0, 10.1 and 10.3 are left, with intervals of 0.1 and 0.2 s: mean 0.15, rate 1 /
  // 0.15, and jitter 0.05 as their standard deviation. The latency is the mean of the two known
  // values, 0.002 and 0.004. The 7 is handed in by the caller and comes back as lost.
  const auto f = window.figures(7);
  EXPECT_EQ(f.samples, 3u);
  EXPECT_NEAR(*f.mean_interval, 0.15, 1e-9);
  EXPECT_NEAR(*f.min_interval, 0.1, 1e-9);
  EXPECT_NEAR(*f.max_interval, 0.2, 1e-9);
  EXPECT_NEAR(*f.jitter, 0.05, 1e-9);
  EXPECT_NEAR(*f.rate, 1 / 0.15, 1e-9);
  EXPECT_NEAR(*f.latency, 0.003, 1e-9);
  EXPECT_EQ(f.lost, 7u);
  EXPECT_EQ(*f.burst_size, 3.0);
  EXPECT_EQ(*f.arrival_jitter, 0.0);
  // Pushes 10.0 out of the window. Two samples from arrival time 60.0 and one from 60.5 remain, so
  // two bursts share three samples: 1.5 each.
  window.add(10.4, 60.5, std::nullopt);  // then one alone
  EXPECT_EQ(*window.figures(0).burst_size, 1.5);
  navo_cli::rate_window skewed(2);
  skewed.add(1.0, 1.0, -0.5);  // a stamp from the future: the clock offset is off
  EXPECT_FALSE(skewed.figures(0).latency);
}

TEST(hz, a_producer_pushing_chunks_shows_its_real_rate) {
  // 100 Hz in chunks of 10, one chunk every 0.1 s: measured by arrival this read 110 Hz
  // with a jitter of 28.7 ms.
  const std::string name = unique_name("tools-chunks");
  navo::stream_outlet outlet(navo::stream_info(name, "ToolsTest", 1, 100.0));
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    const double start = navo::local_clock();
    for (int chunk = 0; !done; ++chunk) {
      // The stream has one channel, so ten values make ten samples and need ten stamps.
      std::vector<float> values(10);
      std::vector<double> stamps;
      // Sample 3 of chunk 2 gets start + 0.23. The stamps step by exactly 10 ms however late the
      // chunk is sent, so the rate measured from them can be checked very tightly.
      for (int k = 0; k < 10; ++k) stamps.push_back(start + (chunk * 10 + k) / 100.0);
      outlet.push_chunk_multiplexed(values, stamps);
      std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(100));
    }
  });
  const auto r = navo_run({"hz", name, "--reports", "3", "--json", "--window", "50"});
  // Stopped and joined before the ASSERT, which may return from the test.
  done = true;
  pusher.join();
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the last report is used, as the window of 50 samples, about half a second of data, should
  // be full by then. The next line makes sure of it.
  const auto last = nlohmann::json::parse(lines_of(r.out).back());
  ASSERT_EQ(last["samples"], 50) << r.out;
  EXPECT_NEAR(last["rate_hz"].get<double>(), 100.0, 1e-6) << r.out;
  EXPECT_NEAR(last["jitter_s"].get<double>(), 0.0, 1e-9) << r.out;
  // The chunks arrive whole: far more than one sample a burst.
  EXPECT_GT(last["burst_size_mean"].get<double>(), 3.0) << r.out;
  // Within a chunk the samples arrive almost together and the next chunk comes about 0.1 s later,
  // so the gaps between arrivals vary widely even though the stamps are perfectly regular.
  EXPECT_GT(last["arrival_jitter_s"].get<double>(), 0.01) << r.out;
}

TEST_F(declared_stream, hz_reports_rate_intervals_and_losses_once_a_second) {
  start_pushing();
  const auto r = navo_run({"hz", name_, "--reports", "2", "--json", "--window", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    // An upper limit only: a report made before the window has filled covers fewer samples.
    EXPECT_LE(j["samples"].get<int>(), 50);
    EXPECT_GT(j["rate_hz"].get<double>(), 0.0) << line;
    EXPECT_LE(j["interval_min_s"].get<double>(), j["interval_mean_s"].get<double>());
    EXPECT_LE(j["interval_mean_s"].get<double>(), j["interval_max_s"].get<double>());
    EXPECT_GE(j["jitter_s"].get<double>(), 0.0);
    // The pushed stamps start at 1000 whatever this machine's clock reads, so the latency can come
    // out negative. It is then reported as null, never as a number below 0.
    EXPECT_TRUE(j["latency_s"].is_null() || j["latency_s"].get<double>() >= 0.0) << line;
    EXPECT_EQ(j["lost"], 0);
  }
}

TEST_F(declared_stream, long_running_commands_finish_their_line_and_exit_130_or_143) {
  start_pushing();
  // The status is 128 plus the signal's number, as shells report it: SIGINT is 2 and gives 130,
  // SIGTERM is 15 and gives 143.
  struct case_t {
    std::vector<std::string> args;
    int signal;
    int status;
  };
  const case_t cases[] = {
      {{"echo", "--uid", uid_}, SIGINT, 130},
      {{"echo", "--uid", uid_, "--json"}, SIGTERM, 143},
      {{"hz", "--uid", uid_}, SIGTERM, 143},
      {{"hz", "--uid", uid_, "--json"}, SIGINT, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + std::to_string(c.signal));
    // Run as a process of its own, because a signal sent to an in-process run would hit the test
    // program.
    child_process run(navo_program(c.args));
    ASSERT_TRUE(run.read_line(std::chrono::seconds(20)));  // running and printing
    run.signal(c.signal);
    EXPECT_EQ(run.wait(), c.status);
    // What was printed after the first line, up to the exit. It may be empty, but if there is
    // anything, it has to end with a complete line.
    const std::string rest = run.rest_of_out();
    EXPECT_TRUE(rest.empty() || rest.back() == '\n') << "a line cut short: " << rest;
  }
}

TEST_F(declared_stream, echo_channels_prints_the_channels_named_in_their_order) {
  start_pushing();
  // The output follows the list, not the stream: ch2 comes first although it is the last channel.
  // "a-b" is a range between two labels, and an unlabelled channel is named by its fallback.
  const auto r = navo_run({"echo", name_, "--count", "1", "--channels", "ch2,a-b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\d+\.\d{6}  ch2=-(\d+) a=(\d+) b=[\d.]+\n)")))
      << r.out;
  struct case_t {
    const char* list;
    const char* err;
  };
  // Whether a label or an index exists can be told only from the stream's declaration, so these
  // cases need the real outlet. The result is still status 2, as the command line is at fault.
  // Channels may also be given by index, counted from 0, so 3 is one past the end here.
  const case_t cases[] = {
      {"A", "navo echo: --channels: no channel is labelled 'A' (did you mean 'a'?)"},
      {"0,3", "navo echo: --channels: there is no channel 3; the stream has 3 (0 to 2)"},
      {"b-a", "navo echo: --channels: the range 'b-a' runs backwards"},
      {"a,,b", "navo echo: --channels: an empty item in 'a,,b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto bad = navo_run({"echo", name_, "--count", "1", "--channels", c.list});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(lines_of(bad.err).at(0), c.err);
  }
}

TEST_F(declared_stream, a_name_in_another_case_is_offered_never_taken) {
  std::string shouted = name_;
  // toupper is defined only for eof and values that fit an unsigned char, and a plain char may be
  // negative, hence the inner cast.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto r = navo_run({"show", shouted, "--wait", "0.3"});
  EXPECT_EQ(r.status, 1);
  // The right spelling appears in the message, yet the status stays 1 and nothing is shown: the
  // name must match exactly.
  EXPECT_EQ(r.err, "navo show: no stream named '" + shouted +
                       "' found within 0.3 s (did you mean '" + name_ + "'?)\n");
}

TEST(format, description_numbers_read_as_declared) {
  struct case_t {
    const char* text;
    const char* shown;
  };
  // A float constant written to nine digits reads as declared; any other text stays.
  const case_t cases[] = {{"45.5999985", "45.6"},
                          {"0.100000001", "0.1"},
                          {"58.5", "58.5"},
                          {"70", "70"},
                          {"0.0", "0.0"},
                          {"0.1", "0.1"},
                          {"-1.5", "-1.5"},
                          {"Kinect", "Kinect"},
                          {"45.5999985 m", "45.5999985 m"},
                          {"", ""},
                          {"1e+10", "1e+10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(navo_cli::as_declared(c.text), c.shown);
  }
  EXPECT_EQ(navo_cli::format_seconds(59.73334142551883), "59.733 s");
}

TEST(cli, list_with_nothing_visible_prints_nothing_and_succeeds) {
  // A discovery port no outlet answers on.
  const std::string port = "NAVO_DISCOVERY_PORT=" + std::to_string(40000 + ::getpid() % 20000);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--wait", "0.2"}, {"list", "--wait", "0.2", "--json"}}) {
    SCOPED_TRACE(args.back());
    // A child process gets the changed environment, so discovery in this process is not affected.
    const run_result run = run_program(navo_program(args), navo_test::with_env({port}));
    EXPECT_EQ(run.status, 0);
    // With --json the output is empty as well, not an empty array. The notice goes to the error
    // output, so a program reading the result gets no stray text.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "navo list: no streams visible within 0.2 s\n");
  }
}

TEST(keygen, writes_a_pair_prints_only_the_public_key_and_replaces_nothing) {
  const navo_test::temp_dir dir("navo-cli");
  const std::string secret = dir.path() + "/lab";
  const auto r = navo_run({"keygen", secret});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  std::smatch key;
  // The smatch refers to the text of lines[0], so lines has to live as long as key is used further
  // down.
  ASSERT_TRUE(std::regex_match(lines[0], key, std::regex("public key: (\\S{40})"))) << lines[0];
  EXPECT_EQ(lines[1], "wrote " + secret + " (secret) and " + secret + ".pub");
  // Compared for equality, so any permission for the group or for others fails, and so does an
  // execute bit.
  EXPECT_EQ(std::filesystem::status(secret).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream public_file(secret + ".pub");
  std::ostringstream public_text;
  public_text << public_file.rdbuf();
  EXPECT_NE(public_text.str().find(key[1].str()), std::string::npos);
  std::ifstream secret_file(secret);
  std::ostringstream secret_text;
  secret_text << secret_file.rdbuf();
  // The secret file must not hold the printed key, which catches the two files or the two keys
  // being swapped.
  EXPECT_EQ(secret_text.str().find(key[1].str()), std::string::npos);

  // The same path again: the pair on disk must not be overwritten, and the command has to fail
  // with status 1. Without a path the call is a usage error, status 2.
  const auto again = navo_run({"keygen", secret});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "navo keygen: cannot create '" + secret + "': it exists already\n");
  EXPECT_EQ(navo_run({"keygen"}).status, 2);
}

TEST(private_stream, list_marks_it_private_and_show_says_why_it_cannot_look_inside) {
  const navo_test::temp_dir dir("navo-cli");
  navo::security how;
  how.private_stream = true;
  how.key_file = dir.path() + "/outlet";
  // The key files have to exist before the outlet is made, because the settings only name them by
  // path.
  navo::write_key_files(how.key_file, how.key_file + ".pub");
  how.allow_list_file = how.key_file + ".pub";  // only the outlet's own key
  const std::string name = unique_name("tools-private");
  navo::stream_outlet outlet(navo::stream_info(name, "Secret", 1, 10.0), how);

  // A private stream stays visible in the listing. The last column says "private" where the row of
  // an ordinary stream ends in "open".
  const auto list = navo_run({"list", "--wait", "2"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(std::regex_search(list.out, std::regex("\n" + name + " .* +private\n"))) << list.out;
  // This process has no key pair of its own (no NAVO_KEY_FILE).
  const auto show = navo_run({"show", name, "--wait", "2"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.err, "navo show: stream named '" + name +
                          "' is private and did not let this consumer in ("
                          "stream_inlet::info: the stream is private and this consumer has no "
                          "key pair (set NAVO_KEY_FILE))\n");
}

}  // namespace
