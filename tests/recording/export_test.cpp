// `navo export --mat` read back by real Octave, and `navo export --bvh` played back through
// the replay runtime's BVH reader and retargeting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bvh.hpp"
#include "bvh_export.hpp"
#include "child_process.hpp"
#include "navo/stream_info.hpp"
#include "navo_run.hpp"
#include "recording.hpp"
#include "recording/reader.hpp"
#include "recording/values.hpp"
#include "recording/writer.hpp"
#include "simulated_room.hpp"

namespace fs = std::filesystem;

namespace {

using navo_test::navo_run;

class export_files : public ::testing::Test {
 protected:
  navo_test::temp_dir tmp_{"navo-export"};
  const fs::path dir_ = tmp_.path();
};

template <class T>
std::string raw(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}
template <class T, class Bits>
T from_bits(Bits b) {
  T v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Runs octave-cli on script; returns what it printed on standard output. (Octave 7 may end
// with "error: ignoring const execution_exception& while preparing to exit" on standard
// error and status 0; standard error is shown only when the run fails.)
std::string octave(const std::string& script, const fs::path& dir) {
  const fs::path file = dir / "check.m";
  std::ofstream(file) << script;
  const navo_test::run_result run =
      navo_test::run_program({OCTAVE_CLI, "--no-gui", "--norc", "--quiet", file.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.out;
}

// Returns each byte of blob's values as Octave prints them: "%02x" per byte, little-endian
// values in row order.
std::string hex_of(const std::string& blob) {
  std::string out;
  char two[3];
  for (const unsigned char c : blob) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

TEST_F(export_files, mat_opens_in_octave_with_every_value_bit_for_bit) {
  const fs::path rec = dir_ / "lab.navo";
  // Two samples of five channels per format, with the values text or a careless copy loses:
  // NaNs with payloads and signs, infinities, -0, subnormals, the ends of each integer type.
  const std::vector<float> f = {-0.0f, from_bits<float>(0x7fc12345u), from_bits<float>(0xff800001u),
                                std::numeric_limits<float>::infinity(), 45.6f};
  const std::vector<double> d = {-0.0, from_bits<double>(0xfff80000deadbeefull),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min(), 0.1};
  const std::vector<std::int8_t> i8 = {-128, 127, 0, -1, 1};
  const std::vector<std::int16_t> i16 = {-32768, 32767, 0, -1, 1};
  const std::vector<std::int32_t> i32 = {INT32_MIN, INT32_MAX, 0, -1, 1};
  const std::vector<std::int64_t> i64 = {INT64_MIN, INT64_MAX, 0, -1, 1};
  struct stream_case {
    const char* name;   // as recorded
    const char* field;  // as the MAT file names it
    const char* format;
    const char* octave_class;
    const char* bits;  // Octave's type of the same width for typecast
    std::string blob;
  };
  const stream_case cases[] = {
      {"EEG-1 (left)", "EEG_1__left_", "float32", "single", "uint32", raw(f)},
      {"2nd", "s_2nd", "double64", "double", "uint64", raw(d)},
      {"i8", "i8", "int8", "int8", "uint8", raw(i8)},
      {"i16", "i16", "int16", "int16", "uint16", raw(i16)},
      {"i32", "i32", "int32", "int32", "uint32", raw(i32)},
      {"EEG_1 (left)", "EEG_1__left__2", "int64", "int64", "uint64", raw(i64)},
  };
  {
    recording::writer w(rec, false, {"lab-host", "1.2.3", "navo record lab.navo --all", 100.0});
    for (const auto& c : cases) {
      navo::stream_info info(c.name, "Test", 5, 250.0, navo::format_from_name(c.format), "src");
      auto channels = info.desc().append_child("channels");
      for (const char* label : {"Cz", "Pz", "Oz", "Fz", "T7"}) {
        channels.append_child("channel")
            .append_child_value("label", label)
            .append_child_value("unit", "microvolts");
      }
      const auto id =
          w.add_stream({c.name, "Test", 5, 250.0, c.format, "src", "uid-1", "h", info.as_xml()});
      w.add_event(id, 101.0, recording::event_kind::found, 0, 0, "uid-1");
      w.add_sample(id, 0, 200.0, c.blob.data(), c.blob.size());
      w.add_event(id, 102.0, recording::event_kind::samples_lost, 1, 2, "");
      w.add_sample(id, 3, 200.5, c.blob.data(), c.blob.size());
      w.add_clock_offset(id, 101.0, -99.0, 0.001);
    }
    const std::vector<std::string> text = {"", "a,b", "line\nbreak", "\xc3\xbc", "z"};
    const std::string blob = recording::pack_text(text);
    const auto id =
        w.add_stream({"Markers", "Markers", 5, 0.0, "string", "", "uid-2", "h", "<info/>"});
    w.add_sample(id, 0, 300.0, blob.data(), blob.size());
    w.close(400.0);
  }
  const fs::path mat = dir_ / "lab.mat";
  const auto r = navo_run({"export", rec.string(), "--mat", mat.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, mat.string() + "\n");

  std::string script = "load('" + mat.string() + "');\n";
  for (const auto& c : cases) {
    const std::string s = std::string("streams.") + c.field;
    script += "v = " + s + ".values; printf('%s %s %dx%d %s ', " + s +
              ".name, class(v), rows(v), columns(v), " + s +
              ".channel_format);\n"
              "printf('%02x', typecast(reshape(v.', 1, []), 'uint8')); printf('\\n');\n"
              "printf('%s %s %s %.17g %.17g %.17g %.17g\\n', " +
              s + ".labels{3}, " + s + ".units{5}, " + s + ".type, " + s + ".nominal_srate, " + s +
              ".timestamps(2), " + s + ".recorder_time(1), " + s +
              ".lost);\n"
              "e = " +
              s +
              ".events; printf('%s@%g %s pos %d count %d\\n', e.kind{1}, e.at(1), e.kind{2}, "
              "e.position(2), e.count(2));\n";
  }
  script +=
      "m = streams.Markers.values; printf('%s|%d|%d|%s|%s\\n', class(m), rows(m), columns(m), "
      "m{2}, "
      "m{3});\nprintf('%s %s %.17g\\n', session.host, session.command_line, "
      "session.recorder_clock_start);\n";
  const std::string printed = octave(script, dir_);
  std::istringstream lines(printed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, std::string(c.name) + " " + c.octave_class + " 2x5 " + c.format + " " +
                        hex_of(c.blob + c.blob));
    std::getline(lines, line);
    // The stamp as sent; the first on the recorder's clock (200 - 99); two samples lost.
    EXPECT_EQ(line, "Oz microvolts Test 250 200.5 101 2");
    std::getline(lines, line);
    EXPECT_EQ(line, "found@101 samples_lost pos 1 count 2");
  }
  std::string line;
  std::getline(lines, line);
  std::string rest;
  std::getline(lines, rest);  // after the line break in the text
  EXPECT_EQ(line + "\n" + rest, "cell|1|5|a,b|line\nbreak");
  std::getline(lines, line);
  EXPECT_EQ(line, "lab-host navo record lab.navo --all 100");

  // The file is not replaced without --force; --channels and --from (seconds into the
  // recording: the samples are 1 and 1.5 s in) choose what goes in.
  const auto again = navo_run({"export", rec.string(), "--mat", mat.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "navo export: " + mat.string() + ": it exists already; --force replaces it\n");
  const auto part = navo_run({"export", rec.string(), "--mat", mat.string(), "--force", "--name",
                              "i16", "--channels", "T7,0-1", "--from", "1.2"});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(
      octave(
          "load('" + mat.string() +
              "'); v = streams.i16.values; disp(fieldnames(streams)'); "
              "printf('%d %d %d %d|%s\\n', rows(v), v(1, :), strjoin(streams.i16.labels, ','));\n",
          dir_),
      "{\n  [1,1] = i16\n}\n1 1 -32768 32767|T7,Cz,Pz\n");

  // A stream name in another case is offered, never taken; CSV files are kept like the rest.
  const auto shouted =
      navo_run({"export", rec.string(), "--mat", mat.string(), "--force", "--name", "I16"});
  EXPECT_EQ(shouted.status, 1);
  EXPECT_EQ(shouted.err,
            "navo export: the recording has no stream named 'I16' (did you mean 'i16'?)\n");
  const fs::path csv = dir_ / "csv";
  ASSERT_EQ(navo_run({"export", rec.string(), "--csv", csv.string(), "--name", "i8"}).status, 0);
  const auto csv_again = navo_run({"export", rec.string(), "--csv", csv.string()});
  EXPECT_EQ(csv_again.status, 1);
  EXPECT_EQ(csv_again.err, "navo export: " + (csv / "3-i8.csv").string() +
                               ": it exists already; --force replaces it\n");
  // Nothing written: the one stream's file and session.csv, as the first export left them.
  EXPECT_EQ(std::distance(fs::directory_iterator(csv), fs::directory_iterator()), 2);
  EXPECT_EQ(navo_run({"export", rec.string(), "--csv", csv.string(), "--force"}).status, 0);
}

// ---- BVH ------------------------------------------------------------------------------

struct point {
  double x, y, z;
};

// Returns the largest distance between the played joints and the recorded ones after the one
// turn about the vertical and shift that bring them closest: the replay stands every take
// in front of its camera, facing it, and so moves and turns it as a whole.
double largest_error_after_placing(const std::vector<point>& played,
                                   const std::vector<point>& recorded) {
  point cp{0, 0, 0}, cr{0, 0, 0};
  for (std::size_t i = 0; i < played.size(); ++i) {
    cp = {cp.x + played[i].x, cp.y + played[i].y, cp.z + played[i].z};
    cr = {cr.x + recorded[i].x, cr.y + recorded[i].y, cr.z + recorded[i].z};
  }
  const double n = static_cast<double>(played.size());
  cp = {cp.x / n, cp.y / n, cp.z / n};
  cr = {cr.x / n, cr.y / n, cr.z / n};
  double sin_sum = 0, cos_sum = 0;
  for (std::size_t i = 0; i < played.size(); ++i) {
    const double ax = recorded[i].x - cr.x, az = recorded[i].z - cr.z;
    const double bx = played[i].x - cp.x, bz = played[i].z - cp.z;
    cos_sum += ax * bx + az * bz;
    sin_sum += ax * bz - az * bx;
  }
  const double angle = std::atan2(sin_sum, cos_sum), c = std::cos(angle), s = std::sin(angle);
  double largest = 0;
  for (std::size_t i = 0; i < played.size(); ++i) {
    const double ax = recorded[i].x - cr.x, az = recorded[i].z - cr.z;
    const point turned{c * ax - s * az + cp.x, recorded[i].y - cr.y + cp.y, s * ax + c * az + cp.z};
    largest = std::max(largest, std::hypot(turned.x - played[i].x, turned.y - played[i].y,
                                           turned.z - played[i].z));
  }
  return largest;
}

TEST_F(export_files, bvh_of_each_person_plays_back_through_the_replay_where_they_were) {
  const fs::path rec = dir_ / "room.navo";
  const auto samples = navo_test::record_simulated_room(rec, 30 * 150);
  // Each person's joints by tracking id, whichever block carried them.
  std::map<long, std::vector<std::vector<point>>> people;
  bool switched_blocks = false;
  std::map<long, int> last_block;
  for (const auto& s : samples) {
    for (int b = 0; b < 2; ++b) {
      const float* block = s.data() + b * orvessa::block_channel_count;
      if (std::all_of(block, block + orvessa::block_channel_count, [](float v) { return v == 0; }))
        continue;
      const auto id = static_cast<long>(block[80]);
      std::vector<point> joints;
      for (int j = 0; j < 20; ++j)
        joints.push_back({block[4 * j], block[4 * j + 1], block[4 * j + 2]});
      people[id].push_back(joints);
      if (last_block.count(id) != 0 && last_block[id] != b) switched_blocks = true;
      last_block[id] = b;
    }
  }
  ASSERT_GE(people.size(), 2u) << "the room should see a second person come in";
  EXPECT_TRUE(switched_blocks) << "the room should move a person from one block to the other";

  const fs::path out = dir_ / "bvh";
  const auto r = navo_run({"export", rec.string(), "--bvh", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t files = 0;
  for (const auto& [id, frames] : people) {
    SCOPED_TRACE("tracking id " + std::to_string(id));
    const fs::path file = out / ("1-Orvessa0-" + std::to_string(id) + ".bvh");
    ASSERT_TRUE(fs::exists(file)) << r.out;
    ++files;
    const auto played = orvessa::sensor::replay::read_recording(file.string());
    EXPECT_EQ(played.format, "bvh");
    EXPECT_NEAR(played.step_s, navo_test::room_frame_time, 1e-12);
    // A visit is one unbroken stretch of frames here, so every frame comes back as one.
    ASSERT_EQ(played.frames.size(), frames.size());
    std::vector<point> got, want;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      for (std::size_t j = 0; j < 20; ++j) {
        const auto& p = played.frames[f].joints[j];
        got.push_back({p.x, p.y, p.z});
        want.push_back(frames[f][j]);
      }
    }
    EXPECT_LT(largest_error_after_placing(got, want), 0.01);
  }
  EXPECT_EQ(static_cast<std::size_t>(
                std::distance(fs::directory_iterator(out), fs::directory_iterator())),
            files);

  // Files already there are kept without --force.
  const auto again = navo_run({"export", rec.string(), "--bvh", out.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("it exists already; --force replaces it"), std::string::npos)
      << again.err;
}

TEST(bvh_text, a_person_seen_once_or_folded_to_a_point_still_reads_back) {
  navo_cli::timed_pose standing;
  for (std::size_t j = 0; j < 20; ++j)
    standing.joints[j] = {0.01 * double(j), 0.05 * double(j), 2.0};
  navo_cli::timed_pose point;  // every joint in one place: no bone has a direction
  point.stamp = 0.5;
  for (auto& j : point.joints) j = {0.1, 0.2, 2.0};
  struct case_t {
    const char* what;
    std::vector<navo_cli::timed_pose> poses;
    std::size_t frames;
    double frame_time;
  };
  const case_t cases[] = {
      {"seen once", {standing}, 1, 1.0 / 30},
      {"folded to a point", {point}, 1, 1.0 / 30},
      {"standing, then a point", {standing, point}, 2, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = navo_cli::bvh_text(c.poses, 1.0 / 30);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    const auto m = orvessa::sensor::replay::bvh::parse(text, "take.bvh");
    EXPECT_EQ(m.frame_count, c.frames);
    EXPECT_DOUBLE_EQ(m.frame_time_s, c.frame_time);
    EXPECT_EQ(m.joints.size(), 26u + 5u);  // and an End Site at each of the five ends
  }
}

TEST_F(export_files, bvh_refuses_a_recording_without_a_skeleton) {
  const fs::path rec = dir_ / "eeg.navo";
  {
    recording::writer w(rec, false, {"h", "1", "test", 0.0});
    w.add_stream({"EEG", "EEG", 1, 250.0, "float32", "", "uid", "h", "<info/>"});
    w.close(1.0);
  }
  const auto r = navo_run({"export", rec.string(), "--bvh", (dir_ / "bvh").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("navo export: no skeleton in the streams exported", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "bvh"));
}

}  // namespace
