// Recordings end to end, with the real programs: the skeleton stream recorded, played back
// with `navo play` and through the program's replay runtime, and a recorder killed hard.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "hosts.hpp"
#include "navo/navo.hpp"
#include "recording/reader.hpp"
#include "recording/values.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using navo_test::child_process;
using navo_test::unique_name;
using navo_test::wait_until;
using navo_test::with_env;

struct recorded_sample {
  double stamp;
  std::string values;
};

// Returns the samples of the recording's only stream, or of the stream named.
std::vector<recorded_sample> samples_of(const fs::path& file, std::string* declaration = nullptr) {
  const recording::reader r(file.string());
  EXPECT_EQ(r.streams().size(), 1u) << file;
  std::vector<recorded_sample> out;
  if (r.streams().empty()) return out;
  if (declaration != nullptr) *declaration = r.streams()[0].declaration_xml;
  r.for_each_sample(r.streams()[0].id, [&](const recording::sample_row& row) {
    out.push_back({row.stamp, std::string(row.values)});
  });
  return out;
}

std::int64_t samples_in(const fs::path& file) {
  try {
    const recording::reader r(file.string());
    return r.streams().empty() ? 0 : r.streams()[0].sample_count;
  } catch (const recording::error&) {
    return 0;
  }
}

// The part of a declaration two recordings of one stream share: from <desc> to </desc>,
// with the element navo play adds taken out.
std::string description_of(std::string xml) {
  const auto open = xml.find("<recording>");
  if (open != std::string::npos) {
    const auto close = xml.find("</recording>", open);
    xml.erase(open, close + std::strlen("</recording>") - open);
  }
  const auto from = xml.find("<desc");
  const auto to = xml.find("</desc>");
  if (from == std::string::npos || to == std::string::npos) return "";
  std::string desc = xml.substr(from, to - from);
  desc.erase(std::remove_if(desc.begin(), desc.end(),
                            [](char c) { return c == '\n' || c == ' ' || c == '\t'; }),
             desc.end());
  return desc;
}

class recording_roundtrip : public ::testing::Test {
 protected:
  navo_test::temp_dir tmp_{"navo-roundtrip"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(recording_roundtrip, skeleton_stream_plays_back_through_navo_play_and_the_replay_runtime) {
  const fs::path shared = ORVESSA_RECORDINGS;
  const fs::path people[] = {shared / "kinder_gator/POSE-p565_03-Wave-your-hand-1469182439786.csv",
                             shared / "kinder_gator/POSE-p103_03-Wave-your-hand-1455370172442.csv"};
  if (!fs::exists(people[0]) || !fs::exists(people[1])) GTEST_SKIP() << "no shared recordings here";
  // The replay names its sensor after its files: links of names of our own make the source
  // id ours alone among the programs other tests run.
  const std::string tag = unique_name("rt");
  const fs::path a_link = dir_ / (tag + "-a.csv"), b_link = dir_ / (tag + "-b.csv");
  fs::create_symlink(people[0], a_link);
  fs::create_symlink(people[1], b_link);
  const std::string live_id =
      "orvessa-replay:" + a_link.filename().string() + ":" + b_link.filename().string();
  const std::string replay_env = "LD_LIBRARY_PATH=" ORVESSA_REPLAY_DIR;

  // 1. The program, two people in view, recorded for a few seconds.
  const fs::path first = dir_ / "first.navo";
  {
    child_process program(
        {ORVESSA_PROGRAM},
        with_env({replay_env, "ORVESSA_REPLAY_FILES=" + a_link.string() + ":" + b_link.string()}));
    child_process rec(
        {NAVO_PROGRAM, "record", first.string(), "--source-id", live_id, "--duration", "4"});
    ASSERT_EQ(rec.wait(60s), 0) << rec.err();
  }
  std::string first_decl;
  const auto recorded = samples_of(first, &first_decl);
  ASSERT_GE(recorded.size(), 30u);
  const auto both_people =
      std::count_if(recorded.begin(), recorded.end(), [](const recorded_sample& s) {
        float id0, id1;
        std::memcpy(&id0, s.values.data() + 80 * 4, 4);
        std::memcpy(&id1, s.values.data() + 162 * 4, 4);
        return id0 != 0.0f && id1 != 0.0f;
      });
  EXPECT_GT(both_people, 0) << "two people were in view";

  // 2. Played with navo play into a second recorder: the same samples, bit for bit.
  const fs::path second = dir_ / "second.navo";
  {
    child_process rec(
        {NAVO_PROGRAM, "record", second.string(), "--source-id", live_id, "--duration", "20"});
    child_process play({NAVO_PROGRAM, "play", first.string(), "--wait-for-consumers", "15"});
    ASSERT_EQ(play.wait(60s), 0) << play.err();
    ASSERT_TRUE(wait_until(
        [&] { return samples_in(second) >= static_cast<std::int64_t>(recorded.size()); }, 30s));
    rec.stop(SIGINT);
  }
  std::string second_decl;
  const auto replayed = samples_of(second, &second_decl);
  ASSERT_EQ(replayed.size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    ASSERT_EQ(replayed[i].values, recorded[i].values) << "sample " << i;
  }
  EXPECT_EQ(description_of(second_decl), description_of(first_decl));
  EXPECT_NE(description_of(first_decl), "");
  EXPECT_NE(second_decl.find("<recording>"), std::string::npos);
  // Relative timing kept: stamps move on as they did.
  EXPECT_NEAR(replayed.back().stamp - replayed.front().stamp,
              recorded.back().stamp - recorded.front().stamp, 0.05);

  // 3. The first recording played by the program's replay runtime: the same samples again.
  const fs::path as_sensor = dir_ / (tag + "-sensor.navo");
  fs::copy_file(first, as_sensor);
  const fs::path third = dir_ / "third.navo";
  {
    child_process rec({NAVO_PROGRAM, "record", third.string(), "--source-id",
                       "orvessa-replay:" + as_sensor.filename().string(), "--duration", "60"});
    // Played once: the recorder finds the stream only after its first frames went out, and
    // gets them from the outlet's history.
    child_process program({ORVESSA_PROGRAM},
                          with_env({replay_env, "ORVESSA_REPLAY_FILES=" + as_sensor.string(),
                                    "ORVESSA_REPLAY_LOOP=0"}));
    ASSERT_TRUE(wait_until(
        [&] { return samples_in(third) >= static_cast<std::int64_t>(recorded.size()); }, 40s));
    rec.stop(SIGINT);
  }
  const auto through_program = samples_of(third);
  // Every recorded frame comes out of the program as the sample it was, from the first.
  ASSERT_EQ(through_program.size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    ASSERT_EQ(through_program[i].values, recorded[i].values) << "recorded sample " << i;
  }
}

TEST_F(recording_roundtrip, a_recorder_killed_hard_leaves_an_unbroken_prefix) {
  const std::string name = unique_name("killed");
  navo::stream_outlet outlet(
      navo::stream_info(name, "Test", 4, 1000.0, navo::channel_format_t::int32, name));
  const fs::path file = dir_ / "killed.navo";
  child_process rec({NAVO_PROGRAM, "record", file.string(), "--name", name});
  ASSERT_TRUE(outlet.wait_for_consumers(30.0));
  std::atomic<bool> stop{false};
  std::atomic<std::int32_t> sent{0};
  std::thread pusher([&] {
    for (std::int32_t k = 0; !stop; ++k) {
      outlet.push_sample(std::vector<std::int32_t>{k, k + 1, k + 2, k + 3});
      sent = k + 1;
      if (k % 10 == 0) std::this_thread::sleep_for(10ms);
    }
  });
  // Kill it mid-stream, a few seconds in, and copy the file alone, as a user copying
  // "the recording" off the machine would: it holds all but the last seconds by itself.
  ASSERT_TRUE(wait_until([&] { return samples_in(file) >= 4000; }, 60s));
  rec.stop(SIGKILL);
  stop = true;
  pusher.join();
  const fs::path alone = dir_ / "alone";
  fs::create_directory(alone);
  fs::copy_file(file, alone / "killed.navo");

  const recording::reader r(file.string());
  EXPECT_EQ(r.session().ended_utc, "");
  const auto samples = samples_of(file);
  ASSERT_GE(samples.size(), 500u);
  EXPECT_LE(samples.size(), static_cast<std::size_t>(sent.load()));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int32_t v[4];
    std::memcpy(v, samples[i].values.data(), sizeof v);
    const auto k = static_cast<std::int32_t>(i);
    ASSERT_EQ(std::vector<std::int32_t>(v, v + 4),
              (std::vector<std::int32_t>{k, k + 1, k + 2, k + 3}))
        << i;
  }
  child_process info({NAVO_PROGRAM, "info", file.string()});
  EXPECT_EQ(info.wait(60s), 0) << info.err();

  const auto copied = samples_of(alone / "killed.navo");
  // About 1000 samples a second; the file alone is a commit or two behind (a batch waits
  // while this test's own polling holds the file back), with room for a loaded machine.
  // It is always a whole earlier state: a checkpoint held back by that polling must not
  // leave it torn, with rows missing from the middle.
  EXPECT_GE(copied.size() + 3000, samples.size()) << copied.size() << " of " << samples.size();
  ASSERT_LE(copied.size(), samples.size());
  for (std::size_t i = 0; i < copied.size(); ++i)
    ASSERT_EQ(copied[i].values, samples[i].values) << i;
  const recording::reader bare((alone / "killed.navo").string());
  EXPECT_TRUE(bare.session().journal_missing);
  EXPECT_FALSE(r.session().journal_missing);
}

// A stream on another host whose connections are dropped at first, while discovery still
// answers it: the recorder says why it cannot record it, tries again, and records it once
// it can; it is not given up for good.
TEST_F(recording_roundtrip, a_stream_unreachable_at_first_is_recorded_once_reachable) {
  navo_test::host_pair hosts("rcu", 216);
  if (!hosts.ready()) GTEST_SKIP() << hosts.error();
  const std::string name = unique_name("unreachable");
  // Every TCP packet host a sends on the link is dropped; UDP discovery goes through.
  const std::string nft = "ip netns exec " + hosts.a() + " nft ";
  ASSERT_EQ(navo_test::run_quietly(nft + "add table inet rec_block"), 0);
  ASSERT_EQ(navo_test::run_quietly(nft + "'add chain inet rec_block out { type filter hook output "
                                         "priority 0; policy accept; }'"),
            0);
  ASSERT_EQ(navo_test::run_quietly(nft + "add rule inet rec_block out oifname " + hosts.veth_a() +
                                   " meta l4proto tcp drop"),
            0);
  std::vector<std::string> producer_args = hosts.in(hosts.b());
  producer_args.insert(producer_args.end(), {"env", "NAVO_SCOPE=network", NAVO_FAULT_PEER,
                                             "publish", name, name + "-src", "100", "0", "0", "0"});
  navo_test::child_process producer(producer_args, navo_test::until_stdin_closes());
  ASSERT_EQ(producer.read_line(10s), "ready");
  const fs::path file = dir_ / "late.navo";
  std::vector<std::string> recorder_args = hosts.in(hosts.a());
  recorder_args.insert(recorder_args.end(), {"env", "NAVO_SCOPE=network", NAVO_PROGRAM, "record",
                                             file.string(), "--name", name, "--duration", "16"});
  child_process rec(recorder_args);
  // Past the first try's 5 s, then the link carries connections again.
  ASSERT_TRUE(wait_until([&] { return rec.err().find("trying again") != std::string::npos; }, 30s))
      << rec.err();
  ASSERT_EQ(navo_test::run_quietly(nft + "delete table inet rec_block"), 0);
  ASSERT_EQ(rec.wait(60s), 0) << rec.err();
  EXPECT_NE(rec.err().find("cannot record '" + name + "' ("), std::string::npos) << rec.err();
  EXPECT_NE(rec.err().find("navo record: found '" + name + "'"), std::string::npos) << rec.err();
  const recording::reader r(file.string());
  ASSERT_EQ(r.streams().size(), 1u);
  EXPECT_GT(r.streams()[0].sample_count, 100);
  producer.close_stdin();
}

}  // namespace
