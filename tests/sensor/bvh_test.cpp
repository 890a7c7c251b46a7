// BVH motion capture in the replay: the reader, forward kinematics, the retargeting onto our
// twenty joints, the shared motion-capture files, and what bad input is told.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bvh.hpp"
#include "player.hpp"
#include "recording.hpp"
#include "sensor_base.hpp"
#include "support.hpp"

namespace {

using orvessa::sensor::clipped_edges;
using orvessa::sensor::config_error;
using orvessa::sensor::replay::parse_recording;
using orvessa::sensor::replay::read_recording;
using orvessa::sensor::replay::recorded_frame;
using orvessa::sensor::replay::recording;
namespace bvh = orvessa::sensor::replay::bvh;

// Names from shared_bvh are appended to this with nothing between, so the configured path has to
// end in a slash. The tests that need it skip when the first shared file can't be read. The others
// build their input in memory or in a temp_dir.
const std::string data = ORVESSA_RECORDINGS;

// Binary mode hands over every byte, carriage returns included, which the line-ending test depends
// on. A file that can't be opened reads as an empty string, without an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Returns the message config_error gives for `text`, or "" when it reads.
std::string error_of(const std::string& text, const std::string& name = "f") {
  try {
    (void)parse_recording(text, name);
    // The empty string stands for success, so a case that expects a message fails when its text
    // unexpectedly reads. An exception of another type is not caught here and fails the calling
    // test.
    return "";
  } catch (const config_error& e) {
    return e.what();
  }
}

// Coordinates are widened to double before the subtraction, so that tolerances as tight as 1e-6
// are spent on the stored values and not on rounding in the difference.
double distance(const joint_position& a, const joint_position& b) {
  return std::hypot(static_cast<double>(a.x) - static_cast<double>(b.x),
                    static_cast<double>(a.y) - static_cast<double>(b.y),
                    static_cast<double>(a.z) - static_cast<double>(b.z));
}

// Our bones, as joint pairs.
const int bones[][2] = {{0, 1},   {1, 2},  {2, 3},   {2, 4},   {4, 5},  {5, 6},   {6, 7},
                        {2, 8},   {8, 9},  {9, 10},  {10, 11}, {0, 12}, {12, 13}, {13, 14},
                        {14, 15}, {0, 16}, {16, 17}, {17, 18}, {18, 19}};

// A body in centimeters facing +z with its left at +x, one joint a line; 60 channels a frame.
const std::string body_hierarchy =
    "HIERARCHY\n"
    "ROOT Hips\n"
    "{ OFFSET 0 0 0 CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
    "  JOINT LeftUpLeg { OFFSET 10 -5 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "    JOINT LeftLeg { OFFSET 0 -40 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "      JOINT LeftFoot { OFFSET 0 -40 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "        JOINT LeftToeBase { OFFSET 0 -5 10 CHANNELS 3 Zrotation Yrotation Xrotation } } } }\n"
    "  JOINT RightUpLeg { OFFSET -10 -5 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "    JOINT RightLeg { OFFSET 0 -40 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "      JOINT RightFoot { OFFSET 0 -40 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "        JOINT RightToeBase { OFFSET 0 -5 10 CHANNELS 3 Zrotation Yrotation Xrotation } } } }\n"
    "  JOINT Spine { OFFSET 0 25 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "    JOINT Head { OFFSET 0 45 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "      End Site { OFFSET 0 15 0 } }\n"
    "    JOINT LeftArm { OFFSET 18 40 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "      JOINT LeftForeArm { OFFSET 28 0 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "        JOINT LeftHand { OFFSET 25 0 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "          JOINT LeftHandIndex1 { OFFSET 8 0 0 CHANNELS 3 Zrotation Yrotation Xrotation } } } "
    "}\n"
    "    JOINT RightArm { OFFSET -18 40 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "      JOINT RightForeArm { OFFSET -28 0 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "        JOINT RightHand { OFFSET -25 0 0 CHANNELS 3 Zrotation Yrotation Xrotation\n"
    "          JOINT RightHandIndex1 { OFFSET -8 0 0 CHANNELS 3 Zrotation Yrotation Xrotation } } "
    "} }\n"
    "  }\n"
    "}\n"
    "MOTION\n";  // line 25

// A frame line of the body: the root at (x, 90, z) turned by `yaw` degrees, every joint at rest.
std::string body_frame(double x, double z = 0, double yaw = 0) {
  // The numbers follow the root's CHANNELS line: x, y and z position, then the Z, Y and X
  // rotations. The yaw is therefore the fifth number, and y stays at 90.
  std::string line = std::to_string(x) + " 90 " + std::to_string(z) + " 0 " + std::to_string(yaw);
  // Five numbers are written already, so 55 zeros follow: the root's X rotation and three angles
  // for each of the 18 other joints. That makes 6 + 18 * 3 = 60, the channel count the reader
  // checks each frame line against.
  for (int i = 5; i < 60; ++i) line += " 0";
  return line + "\n";
}

// The body with two frames; the root 10 cm further along x in the second.
std::string body(double yaw = 0) {
  return body_hierarchy + "Frames: 2\nFrame Time: 0.04\n" + body_frame(0, 0, yaw) +
         body_frame(10, 0, yaw);
}

TEST(bvh, applies_each_joints_channels_in_the_order_its_own_line_gives) {
  // Turning 90 degrees about z and about x: in one order the bone ends elsewhere than in the
  // other, and the root and its child list them in opposite orders. Braces share lines, and
  // the line endings are whatever each case says.
  const std::string text =
      "HIERARCHY\n"
      "ROOT a\n"
      "{\n"
      "\tOFFSET 1 2 3\n"
      "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
      "\tJOINT b { OFFSET 0 1 0\n"
      "\t\tCHANNELS 3 Xrotation Zrotation Yrotation\n"
      "\t\tEnd Site { OFFSET 0 1 0 }\n"
      "\t}\n"
      "}\n"
      "MOTION\n"
      "Frames: 1\n"
      "Frame Time: 0.01\n"
      "10 20 30 90 90 0 90 90 0\n";
  std::string crlf, mixed;
  // Puts a carriage return before each newline and copies the other characters as they are.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // n counts newlines only, because the && stops before n++ at any other character. The first,
  // third and fifth line ends become CRLF and the ones between stay LF.
  for (std::size_t i = 0, n = 0; i < text.size(); ++i) {
    mixed += text[i] == '\n' && n++ % 2 == 0 ? std::string("\r\n") : std::string(1, text[i]);
  }
  // A braced list in a range-for needs a single element type. text is const and the other two are
  // not, hence the casts to a pointer to const.
  for (const std::string* t :
       {&text, static_cast<const std::string*>(&crlf), static_cast<const std::string*>(&mixed)}) {
    SCOPED_TRACE(t == &text ? "LF" : t == &crlf ? "CRLF" : "mixed");
    const bvh::motion m = bvh::parse(*t, "chain.bvh");
    // The End Site counts as a joint with a position of its own but brings no channels: three
    // joints, and 6 + 3 = 9 channels.
    ASSERT_EQ(m.joints.size(), 3u);
    EXPECT_EQ(m.channel_count, 9u);
    EXPECT_EQ(m.frame_count, 1u);
    EXPECT_DOUBLE_EQ(m.frame_time_s, 0.01);
    const auto p = bvh::pose(m, 0);
    // The root is its offset plus its position channels: 1 + 10, 2 + 20, 3 + 30. Its Z-then-X list
    // applies X to the bone first: (0,1,0) becomes (0,0,1), which Z leaves alone, so b is at
    // (11,22,34). In b, Z acts first and gives (-1,0,0), X keeps that, and the root then turns it
    // into (0,-1,0), so the end is at (11,21,34). With the root's order swapped, b would land at
    // (10,22,33).
    const double want[3][3] = {{11, 22, 33}, {11, 22, 34}, {11, 21, 34}};
    for (std::size_t j = 0; j < 3; ++j) {
      SCOPED_TRACE(j);
      EXPECT_NEAR(p[j].x, want[j][0], 1e-12);
      EXPECT_NEAR(p[j].y, want[j][1], 1e-12);
      EXPECT_NEAR(p[j].z, want[j][2], 1e-12);
    }
  }
}

TEST(bvh, puts_a_body_in_meters_in_view_facing_the_camera_whichever_way_it_faced) {
  // The yaw goes into the root's Y rotation in both frames. The checks in the loop have to hold
  // for each value, so whatever turns the body towards the camera must take its angle from the
  // body and not assume that the file faces +z.
  for (const double yaw : {0.0, 90.0, 180.0, -135.0}) {
    SCOPED_TRACE(yaw);
    const recording r = parse_recording(body(yaw), "body.bvh");
    EXPECT_EQ(r.format, "bvh");
    EXPECT_FALSE(r.has_levels);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_DOUBLE_EQ(r.frames[1].time_s, 0.04);
    EXPECT_DOUBLE_EQ(r.step_s, 0.04);
    const auto& j = r.frames[0].joints;
    // Centimeters became meters; the shoulders are the arms' roots and ShoulderCenter between.
    EXPECT_NEAR(distance(j[12], j[13]), 0.40, 1e-6);
    // The arm roots sit at x = 18 and x = -18 cm, so the shoulders are 0.36 m apart and
    // ShoulderCenter is 0.18 m from either.
    EXPECT_NEAR(distance(j[4], j[8]), 0.36, 1e-6);
    EXPECT_NEAR(distance(j[2], j[4]), 0.18, 1e-6);
    // Facing the camera: the subject's right at larger x, both shoulders as far away, the toes
    // nearer than the ankles, the head above the feet.
    EXPECT_NEAR(j[8].x - j[4].x, 0.36, 1e-6);
    EXPECT_NEAR(j[8].z, j[4].z, 1e-6);
    EXPECT_LT(j[15].z, j[14].z);
    // At rest the Head joint is 25 + 45 = 70 cm above the hips and the toes are 5 + 40 + 40 + 5 =
    // 90 cm below them. That is 1.6 m, which leaves some room above the 1.5 asked for.
    EXPECT_GT(j[3].y, j[15].y + 1.5f);
    for (const auto& f : r.frames) {
      for (const auto& p : f.joints) {
        // Both frames are checked, so the body has to stay inside the view after its root has
        // moved as well, and no joint may come nearer than 1.5 m.
        EXPECT_EQ(clipped_edges(p), 0u) << p.x << " " << p.y << " " << p.z;
        EXPECT_GE(p.z, 1.5);
      }
    }
    // The second frame moved the root 10 cm along the file's x: across the view, as seen.
    const joint_position& a = r.frames[0].joints[0];
    const joint_position& b = r.frames[1].joints[0];
    // Which way the step goes in the camera's view depends on the yaw, so only its length and its
    // level height are checked here. The sign is checked once, after the loop, for the unturned
    // body.
    EXPECT_NEAR(distance(a, b), 0.10, 1e-6);
    EXPECT_NEAR(a.y, b.y, 1e-6);
  }
  // Unturned, the file's +x (the subject's left) is the camera's -x.
  const recording r = parse_recording(body(), "body.bvh");
  EXPECT_NEAR(r.frames[1].joints[0].x - r.frames[0].joints[0].x, -0.10, 1e-6);
}

TEST(bvh, maps_the_other_common_joint_names_alike) {
  // The same body with the names of the other common convention, where the upper arm is
  // "Shoulder" and the collar bone (absent here) "Collar".
  std::string renamed = body();
  // The order matters, since each pair is applied to the result of the ones before. UpLeg has to
  // go before "Leg ", or LeftUpLeg would turn into LeftUpKnee. ForeArm has to go before "Arm ", or
  // it would end as ForeShoulder.
  const std::pair<const char*, const char*> names[] = {{"LeftHandIndex1", "LFingers"},
                                                       {"RightHandIndex1", "RFingers"},
                                                       {"UpLeg", "Hip"},
                                                       {"Leg ", "Knee "},
                                                       {"Foot ", "Ankle "},
                                                       {"ToeBase", "Toe"},
                                                       {"Spine", "Chest"},
                                                       {"ForeArm", "Elbow"},
                                                       {"Hand ", "Wrist "},
                                                       {"Arm ", "Shoulder "}};
  for (const auto& [from, to] : names) {
    for (auto at = renamed.find(from); at != std::string::npos; at = renamed.find(from, at)) {
      renamed.replace(at, std::strlen(from), to);
      // The search resumes behind the inserted name, so text that was just put in is not searched
      // again by the same pair.
      at += std::strlen(to);
    }
  }
  // Makes sure the renaming took hold. Were it to change nothing, the two recordings would be
  // equal for the wrong reason.
  for (const char* joint : {"LeftHip {", "RightKnee {", "LeftToe {", "Chest {", "LeftShoulder {",
                            "RightElbow {", "LeftWrist {", "RFingers {"}) {
    ASSERT_NE(renamed.find(std::string("JOINT ") + joint), std::string::npos) << joint;
  }
  const recording a = parse_recording(body(), "a.bvh");
  const recording b = parse_recording(renamed, "b.bvh");
  ASSERT_EQ(b.frames.size(), a.frames.size());
  // Exact equality is right here: the offsets and frame numbers are the same text in both, and
  // only the joint names differ. The second frame is used, where the root has moved.
  for (std::size_t j = 0; j < 20; ++j) {
    EXPECT_EQ(b.frames[1].joints[j].x, a.frames[1].joints[j].x) << j;
    EXPECT_EQ(b.frames[1].joints[j].y, a.frames[1].joints[j].y) << j;
    EXPECT_EQ(b.frames[1].joints[j].z, a.frames[1].joints[j].z) << j;
  }
}

TEST(bvh, takes_frame_headers_that_are_missing_or_repeated) {
  struct case_t {
    const char* what;
    std::string motion;
    std::size_t frames;
    double step_s;
  };
  // Without Frames: the count is that of the frame lines found, and without Frame Time: the step
  // is 1/30 s. The second case also has a blank line between its frames, which must not count as
  // one. Repeated headers pass when they agree; the error test has the pair that disagrees.
  const case_t cases[] = {
      {"no Frames line", "Frame Time: 0.05\n" + body_frame(0) + body_frame(1) + body_frame(2), 3,
       0.05},
      {"no Frame Time line", "Frames: 2\n" + body_frame(0) + "\n" + body_frame(1), 2, 1 / 30.0},
      {"neither", body_frame(0), 1, 1 / 30.0},
      {"both twice, agreeing",
       "Frames: 2\nFrame Time: 0.01\nFrames: 2\nFrame Time: 0.01\n" + body_frame(0) + body_frame(0),
       2, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const recording r = parse_recording(body_hierarchy + c.motion, "body.bvh");
    EXPECT_EQ(r.frames.size(), c.frames);
    EXPECT_DOUBLE_EQ(r.step_s, c.step_s);
  }
}

TEST(bvh, says_where_and_why_it_cannot_read_a_file) {
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string head = body_hierarchy + "Frames: 2\nFrame Time: 0.04\n";
  std::string short_line = body_frame(0);
  short_line.erase(short_line.size() - 3);  // one number fewer
  struct case_t {
    std::string text;
    const char* message;
  };
  const case_t cases[] = {
      {head + body_frame(0), "f:29: the file ends after 1 of 2 frames"},
      {head + body_frame(0) + short_line + "\n", "f:29: expected 60 numbers, found 59"},
      {head + body_frame(0) + body_frame(0) + body_frame(0),
       "f:30: more frame lines than \"Frames: 2\""},
      {head + replaced(body_frame(0), " 90 ", " x "), "f:28: \"x\" is not a number"},
      {head + replaced(body_frame(0), " 90 ", " 1e300 "), "f:28: \"1e300\" is out of range"},
      {head + replaced(body_frame(0), " 90 ", " nan "), "f:28: \"nan\" is not a number"},
      {replaced(body(), "Frame Time: 0.04", "Frame Time: 0"),
       "f:27: a frame time must be at least 0.001 s and at most 10 s"},
      // Faster than any capture system: the sensor would send as fast as it could.
      {replaced(body(), "Frame Time: 0.04", "Frame Time: 0.000000001"),
       "f:27: a frame time must be at least 0.001 s and at most 10 s"},
      {replaced(body(), "Frame Time: 0.04\n", "Frame Time: 0.04\nFrame Time: 0.05\n"),
       "f:28: a second Frame Time: that disagrees"},
      {body_hierarchy + "Frames: 0\n", "f:26: the motion holds no frame"},
      {body_hierarchy.substr(0, body_hierarchy.find("  JOINT Spine")),
       "f:12: the file ends inside the hierarchy"},
      {replaced(body(), "MOTION\n", ""), "f:25: expected ROOT or MOTION, found \"Frames:\""},
      {replaced(body(), "LeftUpLeg", "LeftThigh"),
       "f:2: not a body the replay can map: no joint LeftUpLeg or LeftHip for HipLeft"},
      {replaced(body(), "JOINT Spine { OFFSET 0 25 0", "JOINT Spine {"),
       "f:23: Spine has no OFFSET"},
      {replaced(body(), "Xposition", "Wposition"), "f:3: \"Wposition\" is not a channel"},
      {replaced(body(), "CHANNELS 6", "CHANNELS 7"), "f:3: \"7\" is not a count from 0 to 6"},
      {replaced(body(), "{ OFFSET 0 15 0 }", "{ OFFSET 0 15 0 CHANNELS 1 Xrotation }"),
       "f:14: an End Site has no channels"},
      {"HIERARCHY\nMOTION\n", "f:2: the hierarchy holds no joint"},
      {"HIERARCHY\nROOT a { OFFSET 0 0 0 }\nMOTION\n0\n", "f:2: the hierarchy has no channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

// The shared motion-capture files, where this machine has them.
const char* const shared_bvh[] = {"cmu_bvh/02_01.bvh", "cmu_bvh/05_06.bvh"};

// Looks for the first file only and takes it to stand for both.
bool have_shared_bvh() {
  return ::access((data + shared_bvh[0]).c_str(), R_OK) == 0;
}

// The numbers of a frame line of a shared file: the first or the last.
std::vector<double> motion_line(const std::string& text, bool last) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool motion = false;
  for (std::string l; std::getline(in, l);) {
    // The line is kept before the header test below, so the Frame Time: line itself is not taken
    // for a frame. A blank line in a CRLF file still holds its carriage return, hence the second
    // comparison.
    if (motion && !l.empty() && l != "\r") lines.push_back(l);
    if (l.rfind("Frame Time:", 0) == 0) motion = true;
  }
  // front() and back() need at least one element, so the text must have a Frame Time: line with a
  // frame line after it.
  std::istringstream words(last ? lines.back() : lines.front());
  std::vector<double> values;
  // Stream extraction treats a trailing carriage return as white space, so CRLF lines give the
  // same numbers as LF lines.
  for (double v; words >> v;) values.push_back(v);
  return values;
}

TEST(bvh, plays_each_shared_motion_capture_file_as_it_says) {
  if (!have_shared_bvh()) GTEST_SKIP() << "no motion-capture files in " << data;
  const std::size_t frames[] = {343, 885};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string path = data + shared_bvh[k];
    SCOPED_TRACE(path);
    const recording r = read_recording(path);
    EXPECT_EQ(r.format, "bvh");
    ASSERT_EQ(r.frames.size(), frames[k]);
    EXPECT_NEAR(r.step_s, 0.008333, 1e-9);
    // The first frame is at time 0, so the last is one step short of the frame count: 342 *
    // 0.008333 = 2.849886 s for the first file.
    EXPECT_DOUBLE_EQ(r.frames.back().time_s, 0.008333 * static_cast<double>(frames[k] - 1));

    // The root (HipCenter) moves between the first and the last line as the file says, in
    // CMU's units as meters: the rise exactly, the way along the floor in length.
    const std::string text = slurp(path);
    // The first three numbers of a line are the root's x, y and z. Only differences between the
    // two lines are compared, so the place in the view where the replay puts the body cancels out.
    const auto first = motion_line(text, false), last = motion_line(text, true);
    ASSERT_EQ(first.size(), 96u);
    // Meters for one unit of the file: a rise of 10 units has to come out as 0.56444 m.
    const double unit = 0.056444;
    const joint_position& a = r.frames.front().joints[0];
    const joint_position& b = r.frames.back().joints[0];
    EXPECT_NEAR(b.y - a.y, unit * (last[1] - first[1]), 1e-5);
    // Turning the body towards the camera mixes x and z but keeps lengths along the floor, so the
    // two are compared as one distance.
    EXPECT_NEAR(std::hypot(b.x - a.x, b.z - a.z),
                unit * std::hypot(last[0] - first[0], last[2] - first[2]), 1e-5);

    // The first frame faces the camera, upright.
    const auto& j = r.frames.front().joints;
    EXPECT_LT(j[4].x, j[8].x);
    EXPECT_GT(j[3].y, j[15].y);
    EXPECT_GT(j[3].y, j[19].y);

    // Bones keep their length (ShoulderCenter, between the shoulders, follows the collar
    // bones a little), at the lengths of an adult.
    for (const auto& bone : bones) {
      // Joint 2 is ShoulderCenter. The four bones that touch it get the wide tolerance of 0.05 m,
      // and the others have to keep their length within a millimeter.
      const bool collar = bone[0] == 2 || bone[1] == 2;
      const double first_length = distance(j[bone[0]], j[bone[1]]);
      EXPECT_GT(first_length, 0.02);
      EXPECT_LT(first_length, 0.5);
      for (const auto& f : r.frames) {
        ASSERT_NEAR(distance(f.joints[bone[0]], f.joints[bone[1]]), first_length,
                    collar ? 0.05 : 1e-3)
            << "bone " << bone[0] << "-" << bone[1] << " at " << f.time_s << " s";
      }
    }
    EXPECT_NEAR(distance(j[12], j[13]), 0.40, 0.05);  // thigh

    for (const auto& f : r.frames) {
      for (const auto& p : f.joints) {
        ASSERT_EQ(clipped_edges(p), 0u) << "at " << f.time_s << " s";
        ASSERT_GE(p.z, 1.5) << "at " << f.time_s << " s";
      }
    }
  }
}

TEST(bvh, reads_a_shared_file_alike_with_any_line_endings) {
  if (!have_shared_bvh()) GTEST_SKIP() << "no motion-capture files in " << data;
  const std::string path = data + shared_bvh[0];
  const std::string crlf = slurp(path);
  ASSERT_NE(crlf.find("\r\n"), std::string::npos) << "the shared file was CRLF";
  std::string lf, mixed;
  bool crlf_now = false;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\r') continue;
    if (crlf[i] == '\n' && (crlf_now = !crlf_now)) mixed += '\r';
    lf += crlf[i];
    mixed += crlf[i];
  }
  const navo_test::temp_dir dir("bvh");
  const recording original = read_recording(path);
  for (const auto& [name, text] : {std::pair{"lf.bvh", lf}, std::pair{"mixed.bvh", mixed}}) {
    SCOPED_TRACE(name);
    const recording r = read_recording(dir.write(name, text));
    ASSERT_EQ(r.frames.size(), original.frames.size());
    for (std::size_t f = 0; f < r.frames.size(); ++f) {
      for (std::size_t j = 0; j < 20; ++j) {
        ASSERT_EQ(r.frames[f].joints[j].x, original.frames[f].joints[j].x);
        ASSERT_EQ(r.frames[f].joints[j].y, original.frames[f].joints[j].y);
        ASSERT_EQ(r.frames[f].joints[j].z, original.frames[f].joints[j].z);
      }
    }
  }
}

TEST(bvh, names_the_file_and_line_where_a_shared_file_is_cut) {
  if (!have_shared_bvh()) GTEST_SKIP() << "no motion-capture files in " << data;
  const std::string text = slurp(data + shared_bvh[0]);
  const navo_test::temp_dir dir("bvh");
  // Cut in the middle of frame 100's line (line 287), and after its whole line.
  const std::size_t line_287 = [&] {
    std::size_t at = 0;
    for (int l = 1; l < 287; ++l) at = text.find('\n', at) + 1;
    return at;
  }();
  struct case_t {
    std::size_t bytes;
    const char* message;
  };
  const case_t cases[] = {
      {line_287 + 40, ":287: expected 96 numbers, found "},
      {text.find('\n', line_287) + 1, ":288: the file ends after 100 of 343 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string cut = dir.write("cut.bvh", text.substr(0, c.bytes));
    try {
      (void)read_recording(cut);
      ADD_FAILURE() << "no error";
    } catch (const config_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(cut + c.message, 0), 0u) << e.what();
    }
  }
}

TEST(recording_file, says_what_is_wrong_with_a_path_that_is_no_recording) {
  const navo_test::temp_dir dir("bvh");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string unreadable = dir.write("locked.csv", "x");
  ::chmod(unreadable.c_str(), 0);
  struct case_t {
    std::string path, message;
  };
  std::vector<case_t> cases = {
      {dir.path(), dir.path() + " is a directory, not a file"},
      {fifo, fifo + " is not a regular file"},  // and does not wait for a writer
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir.write("text.txt", "just some words\n"),
       dir.path() +
           "/text.txt:1: not a recording the replay reads (kinder_gator, utkinect, msr_action3d or "
           "bvh)"},
  };
  if (::geteuid() != 0) {  // root reads whatever the mode says
    cases.push_back({unreadable, "cannot read " + unreadable + ": Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)read_recording(c.path);
      ADD_FAILURE() << "no error";
    } catch (const config_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// A file plays from its first frame however long the program takes between enabling tracking
// and asking for the first frame (opening its outlet, say): a camera's frames would have gone
// by then, a recording's wait to be asked for.
TEST(replay_runtime, plays_from_the_first_frame_however_late_it_is_first_asked_for) {
  const navo_test::temp_dir dir("bvh");
  std::string text = body_hierarchy + "Frames: 10\nFrame Time: 0.01\n";
  for (int k = 0; k < 10; ++k) text += body_frame(10.0 * k);
  const std::string file = dir.write("walk.bvh", text);
  ::setenv("ORVESSA_REPLAY_FILES", file.c_str(), 1);
  ::setenv("ORVESSA_REPLAY_LOOP", "0", 1);
  void* lib = ::dlopen(ORVESSA_REPLAY_RUNTIME, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  const auto create = reinterpret_cast<create_sensor_by_index_fn>(
      ::dlsym(lib, SENSOR_CREATE_SENSOR_BY_INDEX_SYMBOL));
  ASSERT_NE(create, nullptr);
  sensor_interface* s = nullptr;
  ASSERT_GE(create(0, &s), 0);
  ASSERT_GE(s->ops->initialize(s, SENSOR_INITIALIZE_SKELETON), 0);
  ASSERT_GE(s->ops->enable_skeleton_tracking(s, nullptr, SKELETON_TRACKING_EVERY_FRAME), 0);
  // Twenty frame times: the whole file would have gone by on the clock of a camera.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  orvessa::sensor::replay::player expected({read_recording(file)}, false, 0.8);
  for (std::int64_t n = 0; n < 10; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    skeleton_frame got{};
    ASSERT_GE(s->ops->get_next_skeleton_frame(s, 1000, &got), 0);
    skeleton_frame want{};
    ASSERT_TRUE(expected.render(n, want));
    for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j) {
      EXPECT_EQ(got.entries[0].joints[j].x, want.entries[0].joints[j].x) << "joint " << j;
      EXPECT_EQ(got.entries[0].joints[j].z, want.entries[0].joints[j].z) << "joint " << j;
    }
  }
}

// The runtime's count fails for a recording it cannot play, and says why on standard error.
TEST(replay_runtime, count_fails_naming_the_file_and_line_it_cannot_play) {
  void* lib = ::dlopen(ORVESSA_REPLAY_RUNTIME, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  const auto count =
      reinterpret_cast<get_sensor_count_fn>(::dlsym(lib, SENSOR_GET_SENSOR_COUNT_SYMBOL));
  ASSERT_NE(count, nullptr);
  const navo_test::temp_dir dir("bvh");
  const std::string good = dir.write("body.bvh", body());
  const std::string cut = dir.write("cut.bvh", body().substr(0, body().size() - 20));
  struct case_t {
    std::string files;
    bool counts;
    std::string said;
  };
  const case_t cases[] = {
      {good, true, ""},
      {good + ":" + cut, false, "orvessa replay: " + cut + ":29: expected 60 numbers, found 50\n"},
      {dir.path(), false, "orvessa replay: " + dir.path() + " is a directory, not a file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    ::setenv("ORVESSA_REPLAY_FILES", c.files.c_str(), 1);
    const std::string err_path = dir.path() + "/stderr";
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* err = std::fopen(err_path.c_str(), "w");
    ::dup2(::fileno(err), 2);
    std::int32_t n = -1;
    const result_code rc = count(&n);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(err);
    if (c.counts) {
      EXPECT_GE(rc, 0);
      EXPECT_EQ(n, 1);
    } else {
      EXPECT_EQ(rc, SENSOR_ECONFIG);
    }
    EXPECT_EQ(slurp(err_path), c.said);
  }
  ::unsetenv("ORVESSA_REPLAY_FILES");
}

}  // namespace
