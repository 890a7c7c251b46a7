// What the replay shows, frame by frame, pass after pass, and the timing it refuses to play.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "player.hpp"
#include "recording.hpp"
#include "recording/writer.hpp"
#include "sensor_base.hpp"
#include "support.hpp"

namespace {

using namespace orvessa::sensor;
using replay::player;
using replay::recording;

constexpr int passes = 50;

// Kinder-Gator rows at the jittery millisecond stamps of a real take, the joints of row k at
// x = k, so that a frame shows which row it is.
std::string jittery_take() {
  const char* const labels[] = {"HipCenter",     "Spine",      "ShoulderCenter", "Head",
                                "ShoulderLeft",  "ElbowLeft",  "WristLeft",      "HandLeft",
                                "ShoulderRight", "ElbowRight", "WristRight",     "HandRight",
                                "HipLeft",       "KneeLeft",   "AnkleLeft",      "FootLeft",
                                "HipRight",      "KneeRight",  "AnkleRight",     "FootRight"};
  std::string text = "Timestamp,";
  for (const char* l : labels) text += std::string(l) + "X," + l + "Y," + l + "Z,";
  text += "\n";
  const double steps_ms[] = {33.1, 31.9, 32.2, 64.3, 19.0011, 33.4, 32.9};
  double ms = 1469182439786.0;
  for (int k = 0; k < 40; ++k) {
    text += std::to_string(ms);
    for (int j = 0; j < 20; ++j)
      text += "," + std::to_string(k) + ",0.5," + std::to_string(2 + j / 100.0);
    text += "\n";
    ms += steps_ms[k % 7];
  }
  return text;
}

std::vector<recording> takes() {
  std::vector<recording> out{replay::parse_recording(jittery_take(), "jittery.csv")};
  const std::string data = ORVESSA_RECORDINGS;
  for (const char* f :
       {"kinder_gator/POSE-p565_03-Wave-your-hand-1469182439786.csv",
        "kinder_gator/POSE-p103_03-Wave-your-hand-1455370172442.csv", "utkinect/joints_s01_e01.txt",
        "msr_action3d/a01_s01_e01_skeleton3D.txt", "cmu_bvh/05_06.bvh"}) {
    if (::access((data + f).c_str(), R_OK) == 0) out.push_back(replay::read_recording(data + f));
  }
  return out;
}

bool same_joints(const skeleton_entry& e, const replay::recorded_frame& f, float shift) {
  for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
    if (e.joints[j].x != f.joints[j].x + shift || e.joints[j].y != f.joints[j].y ||
        e.joints[j].z != f.joints[j].z) {
      return false;
    }
  }
  return true;
}

// Every sample of 50 passes is the frame due, for one file and for the same file twice
// (where the second plays by time, not by frame number), with a new tracking id each pass.
TEST(replay_player, every_pass_of_a_looped_file_shows_each_frame_exactly) {
  const auto recs = takes();
  if (recs.size() == 1)
    std::cout << "(no shared recordings in " ORVESSA_RECORDINGS "; the fixture only)\n";
  for (const auto& rec : recs) {
    SCOPED_TRACE(rec.name);
    const player one({rec}, true, 0.8);
    const player two({rec, rec}, true, 0.8);
    const auto m = static_cast<std::int64_t>(rec.frames.size());
    const auto& schedule = one.schedule();
    skeleton_frame frame{}, pair{};
    for (std::int64_t n = 0; n < passes * m; ++n) {
      const auto& want = rec.frames[static_cast<std::size_t>(n % m)];
      const auto pass = static_cast<std::uint32_t>(n / m);
      ASSERT_TRUE(one.render(n, frame));
      ASSERT_TRUE(same_joints(frame.entries[0], want, 0.0f))
          << "frame " << n % m << " of pass " << pass;
      ASSERT_EQ(frame.entries[0].tracking_id, 1 + pass) << n;
      ASSERT_TRUE(two.render(n, pair));
      ASSERT_TRUE(same_joints(pair.entries[0], want, -0.4f))
          << "frame " << n % m << " of pass " << pass;
      ASSERT_TRUE(same_joints(pair.entries[1], want, 0.4f))
          << "frame " << n % m << " of pass " << pass;
      ASSERT_EQ(pair.entries[1].tracking_id, 2 + 2 * pass) << n;
      // The clock hands out n exactly when it is due, and not a nanosecond before.
      const std::int64_t due = schedule.due_ns(n);
      ASSERT_EQ(schedule.newest_due(due), n);
      ASSERT_EQ(schedule.newest_due(due - 1), n - 1);
    }
  }
}

// A recording of our own stream: whole frames as recorded, every pass a new visit whose ids
// are none of any other pass's, even where the recording's ids lie 65536 apart.
TEST(replay_player, each_pass_of_a_navo_recording_is_a_new_visit) {
  recording rec;
  rec.name = "own.navo";
  rec.format = "navo_recording";
  rec.step_s = 1 / 30.0;
  for (int k = 0; k < 7; ++k) {
    replay::recorded_frame f;
    f.time_s = k / 30.0;
    rec.frames.push_back(f);
    std::array<skeleton_entry, 2> whole{};
    whole[0].tracking_state = SKELETON_TRACKED;
    whole[0].tracking_id = k < 4 ? 1 : 65537;
    whole[0].joints[3] = {static_cast<float>(k), 1.5f, 2.0f, 1.0f};
    rec.whole_frames.push_back(whole);
  }
  const player p({rec}, true, 0.8);
  std::vector<std::set<std::uint32_t>> ids(passes);
  skeleton_frame frame{};
  for (std::int64_t n = 0; n < passes * 7; ++n) {
    ASSERT_TRUE(p.render(n, frame));
    ASSERT_EQ(frame.entries[0].joints[3].x, static_cast<float>(n % 7)) << n;
    ids[static_cast<std::size_t>(n / 7)].insert(frame.entries[0].tracking_id);
  }
  std::set<std::uint32_t> all;
  for (const auto& pass : ids) {
    ASSERT_EQ(pass.size(), 2u);
    all.insert(pass.begin(), pass.end());
  }
  EXPECT_EQ(all.size(), 2u * passes) << "a pass reuses an id of another";
}

// Stamps of a navo recording no camera makes are an error naming the file and the sample.
TEST(replay_player, refuses_navo_recordings_whose_stamps_no_camera_makes) {
  const navo_test::temp_dir dir("player");
  const double inf = std::numeric_limits<double>::infinity();
  struct case_t {
    const char* name;
    std::vector<double> stamps;
    std::string message;  // after the path
  };
  const case_t cases[] = {
      {"far", {100, 100.05, 1e12}, ": the recording lasts more than a week"},
      {"inf", {100, inf}, ": the sample at position 1 has no finite time stamp"},
      {"equal",
       {100, 100.05, 100.05},
       ": the sample at position 2: its stamp is the one before's again"},
      {"back", {100, 100.5, 100.25}, ": the sample at position 2: its stamp goes back 0.25 s"},
      {"flood",
       {100, 100.000001},
       ": the sample at position 1: its stamp comes 9.99999997e-07 s after the one before; a "
       "camera "
       "takes at least 0.001 s"},
  };
  const std::vector<float> values(164, 0.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".navo";
    {
      ::recording::writer w(path, false, {"h", "1", "test", 0});
      const auto id =
          w.add_stream({"Orvessa0", "Mocap", 164, 30, "float32", "", "u", "h", "<info/>"});
      for (std::size_t i = 0; i < c.stamps.size(); ++i) {
        w.add_sample(id, static_cast<std::int64_t>(i), c.stamps[i], values.data(),
                     values.size() * 4);
      }
      w.close(1);
    }
    try {
      (void)replay::read_recording(path);
      ADD_FAILURE() << "no error";
    } catch (const config_error& e) {
      EXPECT_EQ(e.what(), path + c.message);
    }
  }
}

}  // namespace
