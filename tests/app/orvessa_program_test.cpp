// The real orvessa binary against the scripted sensor runtime, with a real navo consumer.
//
// Every run gets its own folder with its scenario and the runtime's call log; the program's
// standard output and error are captured. The stream name is always "Orvessa0", so each scenario
// gives its sensor an identifier of its own and the consumer finds the stream by source_id.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <navo/navo.hpp>

#include "child_process.hpp"
#include "sensor/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// Standard output of a run with one sensor once the setup is through. Tests wait for exactly this
// text before they look for the stream, and some compare it again at the end to show that
// streaming prints nothing more.
const std::string setup_lines =
    "Enumerating Kinect devices... 1 sensors found.\n"
    "initializing sensor 0...\n"
    "opening outlet...\n"
    "starting to track on sensor 0\n";

// A file that does not exist gives an empty string, not an error, so the output and the call log
// can be polled before the program has written anything.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// One run of the program.
class orvessa_run {
 public:
  // extra_env: more NAME=VALUE settings for the program's environment.
  explicit orvessa_run(const std::string& scenario,
                       const std::vector<std::string>& extra_env = {}) {
    dir_.write("scenario", scenario);
    navo_test::child_options options;
    options.env = {"LD_LIBRARY_PATH=" ORVESSA_FAKE_RUNTIME_DIR,
                   "ORVESSA_FAKE_SCENARIO=" + dir_.file("scenario"),
                   "ORVESSA_FAKE_LOG=" + dir_.file("calls")};
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    program_.emplace(std::vector<std::string>{ORVESSA_PROGRAM}, options);
  }

  std::string out() const { return program_->out(); }
  std::string err() const { return program_->err(); }

  // The sensor-runtime calls the program made, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_.file("calls")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Returns true once standard output reads `text`.
  bool wait_for_output(const std::string& text) const {
    // Compares the whole output, so a run that has printed only the first lines does not count
    // yet.
    return navo_test::wait_until([&] { return out() == text; }, 20s);
  }

  // Returns the exit status once the program ends by itself (-1 for a signal), or nothing if
  // it keeps running.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = 20s) {
    return program_->wait(timeout);
  }

  // Stops the program as its users do, from outside; returns the signal that ended it.
  int stop() { return program_->stop(SIGTERM); }

 private:
  navo_test::temp_dir dir_{"orvessa-run"};
  std::optional<navo_test::child_process> program_;
};

std::string identifier_line(const std::string& id) {
  return "identifier " + id + "\n";
}

// Finds the stream the run under `source_id` publishes.
navo::stream_info find_stream(const std::string& source_id) {
  const auto found = navo::find_streams("source_id", source_id, 1, 20.0);
  // No match and several matches both throw, and gtest reports the exception as a failure of the
  // calling test.
  if (found.size() != 1) throw std::runtime_error("stream not found: " + source_id);
  return found.front();
}

TEST(program, with_no_sensor_prints_the_count_and_ends) {
  orvessa_run run("count 0\n");
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_EQ(run.out(), "Enumerating Kinect devices... 0 sensors found.\n");
  EXPECT_EQ(run.err(), "");
  // The single call shows that no sensor is created when the count is 0.
  EXPECT_EQ(run.calls(), std::vector<std::string>{"get_sensor_count"});
}

TEST(program, reports_a_failed_count_with_its_code_and_exit_status_1) {
  for (const std::string code : {"-1", "-2147024891", "-2147483648"}) {
    SCOPED_TRACE(code);
    orvessa_run run("count 4 " + code + "\n");
    EXPECT_EQ(run.exit_status(), 1);
    // The line stays unfinished: the 4 scripted along with the failing code must not be printed as
    // a count.
    EXPECT_EQ(run.out(), "Enumerating Kinect devices... ");
    EXPECT_EQ(run.err(),
              "Error in Orvessa: could not get sensor count.\nNUI error code: " + code + "\n");
    EXPECT_EQ(run.calls(), std::vector<std::string>{"get_sensor_count"});
  }
}

TEST(program, reports_a_failed_setup_step_and_exits_0) {
  struct case_t {
    const char* script;
    const char* message;
    std::vector<std::string> calls;
    const char* out;
  };
  const std::string counted = "Enumerating Kinect devices... 1 sensors found.\n";
  const case_t cases[] = {
      {"create -2147024809",
       "Could not instantiate sensor.",
       {"get_sensor_count", "create_sensor_by_index 0"},
       "initializing sensor 0...\n"},
      {"initialize -2147467259",
       "Could not initialize NUI functionality.",
       {"get_sensor_count", "create_sensor_by_index 0", "initialize 8"},
       "initializing sensor 0...\n"},
      {"enable -3",
       "Could not enable skeletal tracking.",
       {"get_sensor_count", "create_sensor_by_index 0", "initialize 8",
        "enable_skeleton_tracking null 1"},
       "initializing sensor 0...\n"},
      // Not ASCII, so the conversion fails in the program's locale.
      {"identifier Kamera-\xc3\x9c",
       "basic_string::_M_create",
       {"get_sensor_count", "create_sensor_by_index 0", "initialize 8",
        "enable_skeleton_tracking null 1", "sensor_identifier"},
       "initializing sensor 0...\nopening outlet...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    orvessa_run run(std::string(c.script) + "\n");
    EXPECT_EQ(run.exit_status(), 0);
    EXPECT_EQ(run.out(), counted + c.out);
    EXPECT_EQ(run.err(), std::string("Error trying to stream from sensor 0: ") + c.message + "\n");
    EXPECT_EQ(run.calls(), c.calls);
  }
}

TEST(program, with_three_sensors_streams_only_sensor_0_until_stopped) {
  const std::string id = navo_test::unique_name("orvessa-three");
  orvessa_run run("count 3\n" + identifier_line(id));
  ASSERT_TRUE(run.wait_for_output(
      "Enumerating Kinect devices... 3 sensors found.\n"
      "initializing sensor 0...\nopening outlet...\nstarting to track on sensor 0\n"))
      << run.out();
  EXPECT_EQ(find_stream(id).name(), "Orvessa0");
  EXPECT_FALSE(run.exit_status(300ms)) << "streaming ends only from outside";
  EXPECT_EQ(run.stop(), SIGTERM);
  EXPECT_EQ(run.err(), "");
  const auto calls = run.calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(
      std::vector<std::string>(calls.begin(), calls.begin() + 5),
      (std::vector<std::string>{"get_sensor_count", "create_sensor_by_index 0", "initialize 8",
                                "enable_skeleton_tracking null 1", "sensor_identifier"}));
  for (std::size_t i = 5; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i], "get_next_skeleton_frame 100 cleared") << "call " << i;
  }
}

// The description document as lines: "path:" opens an element with children,
// "path=value" is a value element.
void flatten(const navo::xml_element& e, const std::string& path, std::vector<std::string>& out) {
  for (auto child = e.first_child(); child; child = child.next_sibling()) {
    // Paths hold names without an index, so siblings of one name, such as the 20 markers, give
    // equal paths. Only the order of the lines tells them apart.
    const std::string p = path.empty() ? child.name() : path + "/" + child.name();
    if (child.first_child()) {
      out.push_back(p + ":");
      flatten(child, p, out);
    } else {
      out.push_back(p + "=" + child.value());
    }
  }
}

std::vector<std::string> expected_description() {
  const char* const joints[] = {"HipCenter",     "Spine",      "ShoulderCenter", "Head",
                                "ShoulderLeft",  "ElbowLeft",  "WristLeft",      "HandLeft",
                                "ShoulderRight", "ElbowRight", "WristRight",     "HandRight",
                                "HipLeft",       "KneeLeft",   "AnkleLeft",      "FootLeft",
                                "HipRight",      "KneeRight",  "AnkleRight",     "FootRight"};
  std::vector<std::string> d = {
      "setup:",
      "setup/cameras:",
      "setup/cameras/camera:",
      "setup/cameras/camera/label=Kinect",
      "setup/cameras/camera/position:",
      "setup/cameras/camera/position/X=0.0",
      "setup/cameras/camera/position/Y=0.0",
      "setup/cameras/camera/position/Z=0.0",
      "setup/cameras/camera/diagonal_fov=70",
      "setup/cameras/camera/horizontal_fov=58.5",
      "setup/cameras/camera/vertical_fov=45.5999985",
      "setup/markers:",
  };
  for (int j = 0; j < 20; ++j) {
    d.push_back("setup/markers/marker:");
    d.push_back(std::string("setup/markers/marker/label=") + joints[j]);
    d.push_back("setup/markers/marker/id=" + std::to_string(j));
  }
  d.push_back("channels:");
  const char* const axes[][3] = {{"_X", "PositionX", "meters"},
                                 {"_Y", "PositionY", "meters"},
                                 {"_Z", "PositionZ", "meters"},
                                 {"_Conf", "Confidence", "normalized"}};
  for (const char* block : {"0", "1"}) {
    for (const char* joint : joints) {
      for (const auto& a : axes) {
        d.push_back("channels/channel:");
        d.push_back(std::string("channels/channel/label=") + joint + a[0]);
        d.push_back(std::string("channels/channel/marker=") + joint);
        d.push_back(std::string("channels/channel/type=") + a[1]);
        d.push_back(std::string("channels/channel/unit=") + a[2]);
      }
    }
    d.push_back("channels/channel:");
    d.push_back(std::string("channels/channel/label=SkeletonTrackingId") + block);
    d.push_back("channels/channel/type=TrackingId");
    d.push_back("channels/channel:");
    d.push_back(std::string("channels/channel/label=SkeletonQualityFlags") + block);
  }
  d.push_back("acquisition:");
  d.push_back("acquisition/manufacturer=Microsoft");
  d.push_back("acquisition/model=Kinect 1.0");
  return d;
}

TEST(program, declares_the_stream_with_its_description) {
  const std::string id = navo_test::unique_name("orvessa-declaration");
  orvessa_run run(identifier_line(id));
  ASSERT_TRUE(run.wait_for_output(setup_lines)) << run.out() << run.err();
  const navo::stream_info found = find_stream(id);
  EXPECT_EQ(found.name(), "Orvessa0");
  EXPECT_EQ(found.type(), "Mocap");
  // Two blocks of 20 joints * 4 values + id + flags: 2 * 82 = 164.
  EXPECT_EQ(found.channel_count(), 164);
  EXPECT_EQ(found.nominal_srate(), 30.0);
  EXPECT_EQ(found.channel_format(), navo::channel_format_t::float32);
  EXPECT_EQ(found.source_id(), id);

  navo::stream_inlet inlet(found);
  // The description is read from what the inlet fetches from the outlet, not from the search
  // result.
  const navo::stream_info full = inlet.info(20.0);
  std::vector<std::string> lines;
  flatten(full.desc(), "", lines);
  const auto expected = expected_description();
  // Has to stop the test on a mismatch, because the loop below indexes `expected` by the length of
  // `lines`.
  ASSERT_EQ(lines.size(), expected.size());
  // Stops at the first difference, since one missing line would make all the later ones differ
  // too.
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
}

TEST(program, settings_alone_make_its_stream_private) {
  const navo_test::temp_dir keys_dir("orvessa-keys");
  const std::string& keys = keys_dir.path();
  navo::write_key_files(keys + "/orvessa", keys + "/orvessa.pub");
  navo::write_key_files(keys + "/recorder", keys + "/recorder.pub");
  const std::string id = navo_test::unique_name("orvessa-private");
  orvessa_run run(identifier_line(id), {"NAVO_PRIVATE=1", "NAVO_KEY_FILE=" + keys + "/orvessa",
                                        "NAVO_ALLOW_LIST=" + keys + "/recorder.pub"});
  ASSERT_TRUE(run.wait_for_output(setup_lines)) << run.out() << run.err();
  const navo::stream_info found = find_stream(id);
  EXPECT_TRUE(found.is_private());
  navo::security recorder;
  recorder.key_file = keys + "/recorder";
  navo::stream_inlet inlet(found, recorder);
  // The description document reaches the listed consumer only.
  std::vector<std::string> lines;
  flatten(inlet.info(20.0).desc(), "", lines);
  EXPECT_EQ(lines, expected_description());
  navo::stream_inlet stranger(found, navo::security());
  EXPECT_THROW(stranger.info(20.0), navo::lost_error);
}

TEST(program, cuts_a_long_identifier_to_its_first_1024_bytes) {
  const std::string id = navo_test::unique_name("orvessa-long");
  orvessa_run run("identifier " + id + " pad x 1500\n");
  ASSERT_TRUE(run.wait_for_output(setup_lines)) << run.out() << run.err();
  // Each character is one byte here, so an id of 24 characters, for example, would be followed by
  // 1000 of the padding x's.
  const std::string cut = id + std::string(1024 - id.size(), 'x');
  EXPECT_EQ(find_stream(cut).name(), "Orvessa0");
}

TEST(program, without_an_identifier_streams_with_an_empty_source_id) {
  orvessa_run run("identifier none\n");
  ASSERT_TRUE(run.wait_for_output(setup_lines)) << run.out() << run.err();
  EXPECT_EQ(run.err(), "");
  bool seen = false;
  ASSERT_TRUE(navo_test::wait_until(
      [&] {
        for (const auto& s : navo::find_streams(0.5)) {
          seen = seen || (s.name() == "Orvessa0" && s.source_id().empty());
        }
        return seen;
      },
      20s));
}

// One scripted skeleton entry. Joint j of an entry is at a place no other entry or frame
// shares, so that a value in the wrong channel shows.
struct entry_spec {
  // The entry's index within the frame, which need not be the block it ends up in.
  int slot;
  std::int32_t state;
  std::uint32_t id;
  std::uint32_t flags;
  float id_as_float;     // the nearest float, as a consumer sees it
  float flags_as_float;  // ditto
  // The tracking level of each joint, 0 to 2; sample_of() turns it into the confidence.
  std::array<std::int32_t, 20> levels;

  joint_position joint(int frame, int j) const {
    return {static_cast<float>(frame) + static_cast<float>(slot) / 8.0f +
                static_cast<float>(j) / 256.0f,
            -(static_cast<float>(frame) + static_cast<float>(j) / 64.0f),
            1.0f + static_cast<float>(slot) / 16.0f + static_cast<float>(j) / 1024.0f, 7.0f};
  }
};

std::array<std::int32_t, 20> all_levels(std::int32_t level) {
  std::array<std::int32_t, 20> l{};
  l.fill(level);
  return l;
}

struct frame_spec {
  std::vector<entry_spec> entries;
  std::vector<int> blocks;  // the slots expected in block 0 and block 1
};

// Writes one frame in the scenario's language: a "frame" line, then for each entry a line with its
// state, id and flags, one with its 20 levels and one with its 80 joint numbers.
std::string script_of(int frame, const frame_spec& f) {
  std::ostringstream s;
  // Hexadecimal floats lose no digits, so the scripted runtime can read back the very same bits.
  // The integers are not affected.
  s << std::hexfloat << "frame\n";
  for (const auto& e : f.entries) {
    s << "entry " << e.slot << " " << e.state << " " << e.id << " " << e.flags << "\nlevels "
      << e.slot;
    for (const auto level : e.levels) s << " " << level;
    s << "\njoints " << e.slot;
    for (int j = 0; j < 20; ++j) {
      const joint_position p = e.joint(frame, j);
      s << " " << p.x << " " << p.y << " " << p.z << " " << p.w;
    }
    s << "\n";
  }
  return s.str();
}

// Builds the 164 values a consumer must receive. Blocks without a person stay zero, so a frame
// with nobody tracked still gives a full sample of zeros.
std::vector<float> sample_of(int frame, const frame_spec& f) {
  std::vector<float> s(164, 0.0f);
  for (std::size_t b = 0; b < f.blocks.size(); ++b) {
    const entry_spec* e = nullptr;
    // Every slot listed in `blocks` must have an entry in the frame, because `e` is used below
    // without a check.
    for (const auto& candidate : f.entries) {
      if (candidate.slot == f.blocks[b]) e = &candidate;
    }
    // Block 1 starts at channel 82. Its joint 2 fills channels 90 to 93, its id is in 162 and its
    // flags are in 163.
    const std::size_t base = 82 * b;
    for (int j = 0; j < 20; ++j) {
      const joint_position p = e->joint(frame, j);
      const auto c = base + 4 * static_cast<std::size_t>(j);
      s[c] = p.x;
      s[c + 1] = p.y;
      s[c + 2] = p.z;
      const float confidence[] = {0.0f, 0.5f, 1.0f};
      // The level is the index into the table, so only 0, 1 and 2 may be scripted.
      s[c + 3] = confidence[e->levels[static_cast<std::size_t>(j)]];
    }
    s[base + 80] = e->id_as_float;
    s[base + 81] = e->flags_as_float;
  }
  return s;
}

TEST(program, publishes_each_frame_bit_for_bit_and_nothing_for_a_failed_wait) {
  std::array<std::int32_t, 20> mixed{};
  for (std::size_t j = 0; j < 20; ++j) mixed[j] = static_cast<std::int32_t>(j % 3);
  const std::vector<frame_spec> frames = {
      // Nobody tracked: entries in other states carry joints all the same.
      {{{2, SKELETON_POSITION_ONLY, 9, 0, 0, 0, all_levels(2)}, {5, 0, 8, 0, 0, 0, all_levels(2)}},
       {}},
      // One person, in entry 3: block 0; block 1 stays zero.
      {{{3, 2, 5, 0, 5.0f, 0.0f, all_levels(2)}}, {3}},
      // Entries 1 and 4 fill the blocks in entry order, whatever their ids.
      {{{1, 2, 40, 1, 40.0f, 1.0f, all_levels(2)}, {4, 2, 12, 8, 12.0f, 8.0f, all_levels(1)}},
       {1, 4}},
      // A third tracked entry is left out. Ids of 2^31 and above stay positive.
      {{{0, 2, 0xffffffffu, 0, 4294967296.0f, 0.0f, all_levels(2)},
        {2, 2, 22, 4, 22.0f, 4.0f, all_levels(2)},
        {5, 2, 23, 2, 23.0f, 2.0f, all_levels(2)}},
       {0, 2}},
      // Levels 0, 1 and 2 give confidences 0, 0.5 and 1, with the joints still copied; ids and
      // flags no float holds exactly arrive as the nearest one, ties going to the even one.
      {{{0, 2, 16777217u, 0x80000001u, 16777216.0f, 2147483648.0f, mixed},
        {1, 2, 16777219u, 0xffffffffu, 16777220.0f, 4294967296.0f, all_levels(0)}},
       {0, 1}},
  };
  const std::string id = navo_test::unique_name("orvessa-samples");
  std::string scenario = identifier_line(id);
  // Waits that run out or fail sit between the frames; none of them may publish anything.
  const char* const between[] = {"timeout\n", "fail -7\n", "timeout\ntimeout\n", "fail -1\n", ""};
  std::string frames_script;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    frames_script += script_of(static_cast<int>(k), frames[k]) + between[k];
  }
  {
    // The gate holds the frames back until the consumer is subscribed.
    const navo_test::temp_dir gate_dir("orvessa-gate");
    const std::string gate = gate_dir.file("go");
    orvessa_run run(scenario + "gate " + gate + "\n" + frames_script);
    ASSERT_TRUE(run.wait_for_output(setup_lines)) << run.out() << run.err();
    navo::stream_inlet inlet(find_stream(id));
    inlet.open_stream(20.0);
    std::ofstream(gate) << "go\n";

    std::vector<float> sample;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      const double stamp = inlet.pull_sample(sample, 20.0);
      ASSERT_NE(stamp, 0.0) << "no sample";
      EXPECT_NEAR(stamp, navo::local_clock(), 10.0) << "stamped by the library's clock";
      const std::vector<float> expected = sample_of(static_cast<int>(k), frames[k]);
      ASSERT_EQ(sample.size(), expected.size());
      for (std::size_t c = 0; c < expected.size(); ++c) {
        ASSERT_EQ(std::memcmp(&sample[c], &expected[c], sizeof(float)), 0)
            << "channel " << c << ": " << sample[c] << " instead of " << expected[c];
      }
    }
    // The script has ended: the sensor sends no more frames, so nothing more arrives.
    EXPECT_EQ(inlet.pull_sample(sample, 1.0), 0.0);
    EXPECT_EQ(run.stop(), SIGTERM);
    EXPECT_EQ(run.out(), setup_lines);
    EXPECT_EQ(run.err(), "");
    for (const auto& call : run.calls()) {
      if (call.rfind("get_next_skeleton_frame", 0) == 0) {
        ASSERT_EQ(call, "get_next_skeleton_frame 100 cleared");
      }
    }
  }
}

}  // namespace
