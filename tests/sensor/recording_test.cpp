// Reading the recordings the replay runtime plays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "recording.hpp"
#include "sensor_base.hpp"

namespace {

using orvessa::sensor::config_error;
using orvessa::sensor::replay::parse_recording;
using orvessa::sensor::replay::read_recording;
using orvessa::sensor::replay::recording;

// File names are appended straight to this, so the macro has to end in a slash.
const std::string data = ORVESSA_RECORDINGS;

// The position of a name is the joint index used throughout the tests. Header columns follow the
// same order after the time stamp: joint j has its X in column 2 + 3j, so Spine, joint 1, starts
// at column 5, the one the bad header case reports.
const char* const labels[] = {"HipCenter",     "Spine",      "ShoulderCenter", "Head",
                              "ShoulderLeft",  "ElbowLeft",  "WristLeft",      "HandLeft",
                              "ShoulderRight", "ElbowRight", "WristRight",     "HandRight",
                              "HipLeft",       "KneeLeft",   "AnkleLeft",      "FootLeft",
                              "HipRight",      "KneeRight",  "AnkleRight",     "FootRight"};

std::string kinder_gator_header() {
  std::string h = "Timestamp,";
  for (const char* l : labels) h += std::string(l) + "X," + l + "Y," + l + "Z,";
  return h + "User-ID,Action,\n";
}

// A row whose joint j is at (j, -j, 2 + j / 100) plus `shift` on x.
std::string kinder_gator_row(const std::string& ms, double shift = 0) {
  std::string row = ms + ",";
  for (int j = 0; j < 20; ++j) {
    // The x field goes through std::to_string of a double, which writes six decimals: joint 19
    // with a shift of 0.25 becomes "19.250000". The stamp comes in as text instead, so a case
    // decides its exact digits.
    row += std::to_string(j + shift) + "," + std::to_string(-j) + "," +
           std::to_string(2 + j / 100.0) + ",";
  }
  return row + "7,Wave,\n";
}

// The index and twenty triples make the 61 numbers a row needs. The uneven gaps and the space
// before the line end are there for the parser to cope with.
std::string utkinect_row(int index, double x) {
  std::string row = std::to_string(index);
  for (int j = 0; j < 20; ++j) row += "  " + std::to_string(x) + " 0.5 2.5";
  return row + " \n";
}

TEST(recording, reads_kinder_gator_rows_with_times_relative_to_the_first) {
  // The third row repeats the stamp of the second and must be dropped, not replace it: its shift
  // of 9 would put joint 19 at x = 28, while 19.25 is expected below.
  const recording r = parse_recording(kinder_gator_header() + kinder_gator_row("1000.5") +
                                          kinder_gator_row("1032.5", 0.25) +
                                          kinder_gator_row("1032.5", 9) +  // the same frame
                                          kinder_gator_row("1096.5"),
                                      "take.csv");
  EXPECT_EQ(r.format, "kinder_gator");
  EXPECT_FALSE(r.has_levels);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_DOUBLE_EQ(r.frames[0].time_s, 0.0);
  EXPECT_DOUBLE_EQ(r.frames[1].time_s, 0.032);
  EXPECT_DOUBLE_EQ(r.frames[2].time_s, 0.096);
  EXPECT_FLOAT_EQ(r.frames[1].joints[19].x, 19.25f);
  EXPECT_FLOAT_EQ(r.frames[1].joints[19].y, -19.0f);
  EXPECT_FLOAT_EQ(r.frames[1].joints[19].z, 2.19f);
  // With two steps the larger one is expected, not their mean of 0.048.
  EXPECT_NEAR(r.step_s, 0.064, 1e-9);  // the median of 0.032 and 0.064
}

TEST(recording, reads_utkinect_rows_and_skips_a_second_estimate_of_a_frame) {
  // Both rows of index 190 describe one frame and the first wins, so 0.9 must not show up. The
  // index counts frames at 30 a second: from 190 to 194 is 4 / 30 s, although only two frames are
  // kept.
  const recording r = parse_recording(
      utkinect_row(190, 0.1) + utkinect_row(190, 0.9) + utkinect_row(194, 0.2), "joints.txt");
  EXPECT_EQ(r.format, "utkinect");
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_FLOAT_EQ(r.frames[0].joints[5].x, 0.1f);
  EXPECT_DOUBLE_EQ(r.frames[1].time_s, 4 / 30.0);
  EXPECT_FLOAT_EQ(r.frames[1].joints[5].x, 0.2f);
}

TEST(recording, maps_msr_action3d_joints_to_our_order_and_confidences_to_levels) {
  // Line k of a frame holds x = k; confidences 1, 0.46 and 0 in turn.
  std::string text;
  const char* const confidence[] = {"1.000000", "0.460000", "0.000000"};
  for (int frame = 0; frame < 2; ++frame) {
    for (int k = 1; k <= 20; ++k) {
      // The y of each line is the frame number, so a joint taken from the wrong frame fails the
      // check for y = 1.
      text += std::to_string(k) + " " + std::to_string(frame) + " 2.7 " + confidence[k % 3] + "\n";
    }
  }
  const recording r = parse_recording(text, "a01_skeleton3D.txt");
  EXPECT_EQ(r.format, "msr_action3d");
  EXPECT_TRUE(r.has_levels);
  ASSERT_EQ(r.frames.size(), 2u);
  // The text carries no time stamps; frames are spaced at 15 a second.
  EXPECT_DOUBLE_EQ(r.frames[1].time_s, 1 / 15.0);
  struct mapped {
    int joint, line;
  };
  const mapped table[] = {{0, 7}, {1, 4}, {2, 3}, {3, 20}, {4, 1}, {8, 2}, {11, 13}, {19, 19}};
  for (const auto& m : table) {
    SCOPED_TRACE(labels[m.joint]);
    EXPECT_FLOAT_EQ(r.frames[1].joints[m.joint].x, float(m.line));
    EXPECT_FLOAT_EQ(r.frames[1].joints[m.joint].y, 1.0f);
    const std::int32_t level[] = {JOINT_TRACKED, JOINT_INFERRED, JOINT_NOT_TRACKED};
    EXPECT_EQ(r.frames[1].levels[m.joint], level[m.line % 3]);
  }
}

TEST(recording, says_where_and_why_it_cannot_read_a_file) {
  std::string bad_header = kinder_gator_header();
  // The new name is as long as the old and adds no comma, so the name of column 5 is the only
  // thing wrong with this header.
  bad_header.replace(bad_header.find("SpineX"), 6, "SpineQ");
  struct case_t {
    std::string text;
    const char* message;
  };
  const case_t cases[] = {
      {"", "f:1: not a recording the replay reads (kinder_gator, utkinect, msr_action3d or bvh)"},
      {"1 2 3\n",
       "f:1: not a recording the replay reads (kinder_gator, utkinect, msr_action3d or bvh)"},
      {kinder_gator_header(), "f:1: the recording holds no frame"},
      {bad_header + kinder_gator_row("1"), "f:1: column 5 is not SpineX"},
      {kinder_gator_header() + kinder_gator_row("5") + kinder_gator_row("4"),
       "f:3: the time stamp goes back"},
      {kinder_gator_header() + "1,2,3\n", "f:2: a row has fewer than 61 fields"},
      {utkinect_row(4, 0) + utkinect_row(2, 0), "f:2: the frame index goes back"},
      {utkinect_row(4, 0) + "5 1 2\n", "f:2: expected 61 numbers, found 3"},
      {"1 2 3 x\n", "f:1: \"x\" is not a number"},
      {"1e300 2 3 1\n", "f:1: \"1e300\" is out of range"},  // no float holds it
      {"1 2 3 1\n", "f:1: 1 joint lines are not whole frames of twenty"},
      // Steps no camera makes: a microsecond, a thousandth of a frame index.
      {kinder_gator_header() + kinder_gator_row("5") + kinder_gator_row("5.001"),
       "f:3: a step of 1e-06 s after the frame before; a camera takes at least 0.001 s"},
      {utkinect_row(4, 0) + utkinect_row(4, 0).replace(0, 1, "4.001"),
       "f:2: a step of 3.33333333e-05 s after the frame before; a camera takes at least 0.001 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)parse_recording(c.text, "f");
      // Reached only when the parser accepts the text; without it such a case would pass silently.
      ADD_FAILURE() << "no error";
    } catch (const config_error& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The shared recordings themselves, where this machine has them.
TEST(recording, reads_the_shared_recordings) {
  struct case_t {
    const char* file;
    const char* format;
    std::size_t frames;
    // 0 leaves the step of that file unchecked.
    double step_s;
  };
  const case_t cases[] = {
      {"kinder_gator/POSE-p565_03-Wave-your-hand-1469182439786.csv", "kinder_gator", 228, 0.032},
      {"kinder_gator/POSE-p103_03-Wave-your-hand-1455370172442.csv", "kinder_gator", 192, 0.032},
      {"utkinect/joints_s01_e01.txt", "utkinect", 545, 0},
      {"msr_action3d/a01_s01_e01_skeleton3D.txt", "msr_action3d", 54, 1 / 15.0},
  };
  // Only the first file is probed. Where it exists the other three are expected too, and a missing
  // one fails the test through the error read_recording throws.
  if (::access((data + cases[0].file).c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no shared recordings in " << data
                 << " (../shared/data/skeletons/ from the project's root)";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const recording r = read_recording(data + c.file);
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.frames.size(), c.frames);
    if (c.step_s > 0) {
      // Stamps of a real take jitter, hence the 2 ms of room around the nominal step.
      EXPECT_NEAR(r.step_s, c.step_s, 0.002);
    }
    // In our joint order the subject's left shoulder has the smaller x and the head is above
    // the feet: a wrong mapping breaks both.
    for (const auto& f : r.frames) {
      // Joints 4 and 8 are the left and right shoulder, 3 is the head, 15 and 19 are the feet.
      ASSERT_LT(f.joints[4].x, f.joints[8].x) << "at " << f.time_s << " s";
      ASSERT_GT(f.joints[3].y, f.joints[15].y) << "at " << f.time_s << " s";
      ASSERT_GT(f.joints[3].y, f.joints[19].y) << "at " << f.time_s << " s";
    }
  }
}

TEST(recording, names_a_file_it_cannot_open) {
  try {
    (void)read_recording("/nonexistent/take.csv");
    ADD_FAILURE() << "no error";
  } catch (const config_error& e) {
    // No line number here, as no line was read. The end of the message is the system's own text
    // for a missing file.
    EXPECT_STREQ(e.what(), "cannot read /nonexistent/take.csv: No such file or directory");
  }
}

}  // namespace
