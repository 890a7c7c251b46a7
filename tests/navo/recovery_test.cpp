// Which outlet continues a stream once the followed one went away: the rule on its own, and
// two producers of one source id on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "navo/navo.hpp"
#include "recovery.hpp"
#include "support.hpp"

namespace {

using navo::detail::choose_successor;
using navo::detail::steady_time;
using navo::detail::successor_verdict;
using navo_test::unique_name;
using navo_test::wait_until;

// A declaration as discovery would deliver it, with the given uid, host and creation time.
navo::stream_info outlet_info(const std::string& uid, const std::string& host, double created) {
  // Starts from a real declaration, so the XML has whatever else from_xml expects, and then
  // overwrites just the three fields the rule looks at.
  std::string xml =
      navo::stream_info("S", "Test", 1, 30.0, navo::channel_format_t::float32, "src").as_xml();
  // The pattern takes the text up to the next tag, whatever was generated there, even if it is
  // empty.
  xml = std::regex_replace(xml, std::regex("<uid>[^<]*</uid>"), "<uid>" + uid + "</uid>");
  xml = std::regex_replace(xml, std::regex("<hostname>[^<]*</hostname>"),
                           "<hostname>" + host + "</hostname>");
  xml = std::regex_replace(xml, std::regex("<created_at>[^<]*</created_at>"),
                           "<created_at>" + std::to_string(created) + "</created_at>");
  return navo::stream_info::from_xml(xml);
}

// Returns the instant local_clock() tells as `seconds`.
steady_time at(double seconds) {
  return steady_time(navo::detail::steady_duration(seconds));
}

TEST(recovery_rule, takes_only_an_outlet_that_appeared_after_the_old_one_was_last_heard) {
  // The followed outlet "old" was last heard at t = 100 on this host ("here").
  const navo::detail::followed_outlet followed{"old", at(100.0)};
  const std::map<std::string, steady_time> first_seen = {{"seen_before", at(50.0)},
                                                         {"seen_after", at(150.0)}};
  struct case_t {
    const char* what;
    std::vector<navo::stream_info> found;
    successor_verdict verdict;
    std::vector<std::string> qualified;
  };
  const case_t cases[] = {
      {"nothing found", {}, successor_verdict::wait, {}},
      {"the same outlet back after a silence",
       {outlet_info("alongside", "here", 10.0), outlet_info("old", "here", 1.0)},
       successor_verdict::take,
       {"old"}},
      {"a restart on this host",
       {outlet_info("new", "here", 120.0)},
       successor_verdict::take,
       {"new"}},
      {"declared on this host while the old one lived",
       {outlet_info("alongside", "here", 90.0)},
       successor_verdict::wait,
       {}},
      {"sighted from elsewhere while the old one lived",
       {outlet_info("seen_before", "there", 1e9)},
       successor_verdict::wait,
       {}},
      {"from elsewhere, first sighted after",
       {outlet_info("seen_after", "there", 0.0)},
       successor_verdict::take,
       {"seen_after"}},
      {"from elsewhere, never sighted",
       {outlet_info("unknown", "there", 0.0)},
       successor_verdict::take,
       {"unknown"}},
      {"one restart beside one that ran alongside",
       {outlet_info("alongside", "here", 90.0), outlet_info("new", "here", 120.0)},
       successor_verdict::take,
       {"new"}},
      {"two qualify",
       {outlet_info("new", "here", 120.0), outlet_info("unknown", "there", 0.0)},
       successor_verdict::ambiguous,
       {"new", "unknown"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const navo::detail::successor_choice choice =
        choose_successor(c.found, followed, first_seen, "here");
    EXPECT_EQ(choice.verdict, c.verdict);
    std::vector<std::string> uids;
    for (const navo::stream_info& s : choice.qualified) uids.push_back(s.uid());
    EXPECT_EQ(uids, c.qualified);
  }
}

// A producer process: started, then stopped (SIGSTOP, as a hung producer) or killed.
class producer_process {
 public:
  producer_process(const std::string& name, const std::string& source, float value)
      : child_({NAVO_TEST_PRODUCER, name, source, std::to_string(value)}) {
    const std::optional<std::string> line = child_.read_line(std::chrono::seconds(30));
    if (!line || line->rfind("uid ", 0) != 0)
      throw std::runtime_error("the producer did not start");
    uid_ = line->substr(4);
  }
  void hang() { child_.signal(SIGSTOP); }
  const std::string& uid() const { return uid_; }

 private:
  navo_test::child_process child_;
  std::string uid_;
};

// Throws when nothing is found, so callers can build an inlet from the result without checking it.
navo::stream_info find_uid(const std::string& uid) {
  std::vector<navo::stream_info> found = navo::find_streams("uid", uid, 1, 10.0);
  if (found.empty()) throw std::runtime_error("outlet " + uid + " not found");
  return found.front();
}

// Pulls until a sample comes from the outlet now followed with the given value.
bool receives(navo::stream_inlet& inlet, float value) {
  std::vector<float> got;
  // A return of 0.0 means that no sample came within 0.1 s, and got is read only after that check.
  // Samples with other values are thrown away until the wanted one arrives or wait_until gives up.
  return wait_until([&] { return inlet.pull_sample(got, 0.1) != 0.0 && got[0] == value; });
}

// Three outlets share one declaration: the followed one, a twin that was there all along, and a
// restart created after the first is gone. The inlet must move to the restart, though by name and
// source id the twin fits just as well.
TEST(recovery, an_outlet_running_alongside_is_never_taken_and_a_restart_is) {
  const std::string name = unique_name("twins");
  const std::string source = unique_name("src");
  const navo::stream_info declared(name, "Test", 1, 50.0, navo::channel_format_t::float32, source);
  // An optional, so that the test can destroy this outlet midway with reset().
  auto first = std::make_optional<navo::stream_outlet>(declared);
  navo::stream_outlet alongside(declared);
  const std::vector<float> other{99.0f};

  navo::stream_inlet inlet(find_uid(first->info().uid()));
  EXPECT_EQ(inlet.outlet_uid(), first->info().uid());
  inlet.open_stream(10.0);
  first->push_sample(std::vector<float>{1.0f});
  ASSERT_TRUE(receives(inlet, 1.0f));

  first.reset();
  // The restart must be created after the first outlet was last heard, or the rule would treat it
  // like the twin. So the test waits until the inlet has seen the end.
  ASSERT_TRUE(wait_until([&] { return inlet.ended(); }));
  navo::stream_outlet restarted(declared);
  // Watched closely: an inlet that counts the recovery must already name the outlet it took.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inlet.recoveries() == 0 && std::chrono::steady_clock::now() < deadline) {
    // Keeps the twin sending during the recovery, so that an inlet which took it would have
    // samples of 99 to show.
    alongside.push_sample(other);
  }
  ASSERT_EQ(inlet.recoveries(), 1u);
  EXPECT_EQ(inlet.outlet_uid(), restarted.info().uid());
  // Waits for the connection to the new outlet before pushing. The twin pushes first, so a wrong
  // connection would be likely to show as 99 in the next pull.
  inlet.open_stream(10.0);
  alongside.push_sample(other);
  restarted.push_sample(std::vector<float>{3.0f});
  std::vector<float> got;
  ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);
  EXPECT_EQ(got[0], 3.0f);  // never a sample of the outlet that ran alongside
}

// Threads of this process, from the kernel's list of its tasks.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(recovery, inlets_that_recover_share_one_watch_of_the_process) {
  // More sources than the watch asks for one by one, so it asks once for every stream.
  constexpr int streams = 12;
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  std::vector<navo::stream_info> found;
  for (int i = 0; i < streams; ++i) {
    outlets.push_back(std::make_unique<navo::stream_outlet>(
        navo::stream_info(unique_name("watched"), "Test", 1, 50.0, navo::channel_format_t::float32,
                          unique_name("src"))));
    found.push_back(find_uid(outlets.back()->info().uid()));
  }
  // Threads an inlet of each outlet adds to the process, with or without recovery.
  const auto threads_added = [&](bool recover) {
    const std::size_t before = thread_count();
    std::vector<std::unique_ptr<navo::stream_inlet>> inlets;
    for (const navo::stream_info& info : found) {
      inlets.push_back(std::make_unique<navo::stream_inlet>(info, 360, recover));
      inlets.back()->open_stream(10.0);
    }
    return thread_count() - before;
  };
  const std::size_t plain = threads_added(false);
  const std::size_t recovering = threads_added(true);
  EXPECT_LE(recovering, plain + 1);
}

TEST(recovery, a_producer_that_restarted_after_hanging_is_taken) {
  const std::string name = unique_name("hung");
  const std::string source = unique_name("src");
  producer_process first(name, source, 1.0f);
  navo::stream_inlet inlet(find_uid(first.uid()));
  ASSERT_TRUE(receives(inlet, 1.0f));
  first.hang();
  producer_process second(name, source, 2.0f);  // appeared after the first was last heard
  // Needs a longer limit than the other waits, since the silence has to be noticed before the
  // search for a successor can begin.
  ASSERT_TRUE(wait_until([&] { return inlet.recoveries() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(inlet.outlet_uid(), second.uid());
  EXPECT_TRUE(receives(inlet, 2.0f));
}

// The live form of the "two qualify" case: with two equally good candidates the inlet gives up
// with an error instead of picking one.
TEST(recovery, several_successors_take_none_and_the_lost_error_names_them) {
  const std::string name = unique_name("many");
  const std::string source = unique_name("src");
  producer_process first(name, source, 1.0f);
  navo::stream_inlet inlet(find_uid(first.uid()));
  ASSERT_TRUE(receives(inlet, 1.0f));
  first.hang();
  // Both appear after the first was last heard, before its silence is noticed.
  const navo::stream_info declared(name, "Test", 1, 50.0, navo::channel_format_t::float32, source);
  navo::stream_outlet a(declared);
  navo::stream_outlet b(declared);
  std::vector<float> got;
  try {
    // Samples sent before the hang may still be handed out, so the loop pulls until lost_error is
    // thrown. A result of 0.0 means 20 s passed without the error, which is a failure.
    while (inlet.pull_sample(got, 20.0) != 0.0) {
    }
    FAIL() << "the stream was not lost";
  } catch (const navo::lost_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("several outlets could continue the stream"), std::string::npos)
        << message;
    EXPECT_NE(message.find(a.info().uid()), std::string::npos) << message;
    EXPECT_NE(message.find(b.info().uid()), std::string::npos) << message;
  }
  EXPECT_EQ(inlet.recoveries(), 0u);
  // A failed recovery leaves the inlet naming the outlet it was following, not one of the
  // candidates.
  EXPECT_EQ(inlet.outlet_uid(), first.uid());
}

}  // namespace
