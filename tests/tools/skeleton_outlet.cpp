// A skeleton stream of known poses for the viewer's browser test.
//
//   skeleton_outlet --name NAME [--layout standard|reordered]
//
// standard: two people in blocks of 82 channels (per joint x, y, z in meters and a
// confidence; then tracking id and quality flags), described as Orvessa describes its stream.
// reordered: one person with the tracking id first, the joints backwards, each as
// confidence, z, y, x, in millimetres: a page that reads the description draws it the same.
//
// Prints one JSON line, {"event":"ready","uid":...,"poses":[...]}, giving for each pose the
// people as they should be drawn (meters), then pushes pose 0 at 30 Hz and reads commands
// (poses 2 and 3 move the people between blocks, standard layout only):
//   pose N   push pose N from now on
//   end      close the stream, then print {"event":"ended"}
// It exits at the end of its input.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "navo/navo.hpp"

namespace {

using json = nlohmann::json;

constexpr int joint_count = 20;
const char* const joint_labels[joint_count] = {
    "HipCenter",  "Spine",     "ShoulderCenter", "Head",          "ShoulderLeft",
    "ElbowLeft",  "WristLeft", "HandLeft",       "ShoulderRight", "ElbowRight",
    "WristRight", "HandRight", "HipLeft",        "KneeLeft",      "AnkleLeft",
    "FootLeft",   "HipRight",  "KneeRight",      "AnkleRight",    "FootRight"};

using position = std::array<double, 3>;

// A standing person, relative to the hip centre, in meters.
const position standing[joint_count] = {
    {0, 0, 0},        {0, 0.25, 0},         {0, 0.5, 0},       {0, 0.68, 0},
    {-0.18, 0.45, 0}, {-0.3, 0.2, 0},       {-0.35, -0.02, 0}, {-0.37, -0.1, 0},
    {0.18, 0.45, 0},  {0.3, 0.2, 0},        {0.35, -0.02, 0},  {0.37, -0.1, 0},
    {-0.1, -0.05, 0}, {-0.11, -0.45, 0.02}, {-0.12, -0.85, 0}, {-0.12, -0.9, -0.08},
    {0.1, -0.05, 0},  {0.11, -0.45, 0.02},  {0.12, -0.85, 0},  {0.12, -0.9, -0.08}};

struct joint {
  position at;
  double confidence;  // tracking level x 0.5: 0 lost, 0.5 inferred, 1 tracked
};
struct person {
  float tracking_id;
  std::array<joint, joint_count> joints;
};

// Pose 0: two people standing apart; the second has a lost right wrist and an inferred left
// knee. Pose 1: the first raises the right hand, the second steps closer.
std::vector<person> pose(int n, int people);

// Pose 2: pose 0 with the two people in each other's block. Pose 3: only the second person
// of pose 0, in the first block. (Trackers reorder their people like this.)
std::vector<person> moved_pose(int n, int people) {
  std::vector<person> p = pose(0, people);
  if (people < 2) return p;
  if (n == 2) return {p[1], p[0]};
  return {p[1]};
}

std::vector<person> pose(int n, int people) {
  std::vector<person> result;
  for (int b = 0; b < people; ++b) {
    person p;
    p.tracking_id = b == 0 ? 7.0f : 12.0f;
    const position hip = {b == 0 ? -0.5 : 0.55, -0.1,
                          (b == 0 ? 2.4 : 2.6) - (n == 1 && b == 1 ? 0.4 : 0.0)};
    for (int j = 0; j < joint_count; ++j) {
      position at = standing[j];
      if (n == 1 && b == 0) {
        if (j == 9) at = {0.3, 0.6, 0};
        if (j == 10) at = {0.35, 0.85, 0};
        if (j == 11) at = {0.37, 0.95, 0};
      }
      double confidence = 1.0;
      if (b == 1 && j == 10) confidence = 0.0;
      if (b == 1 && j == 13) confidence = 0.5;
      p.joints[j] = {{hip[0] + at[0], hip[1] + at[1], hip[2] + at[2]}, confidence};
    }
    result.push_back(p);
  }
  return result;
}

// Where one value of one person goes in the sample.
struct layout {
  int channels;
  int people;
  double scale;  // channel units per meter
  int position_channel[joint_count][3];
  int confidence_channel[joint_count];
  int tracking_id_channel;
  int flags_channel;
};

void describe_setup(navo::xml_element desc) {
  auto setup = desc.append_child("setup");
  auto camera = setup.append_child("cameras").append_child("camera");
  camera.append_child_value("label", "TestCam");
  camera.append_child("position")
      .append_child_value("X", "0.0")
      .append_child_value("Y", "0.0")
      .append_child_value("Z", "0.0");
  camera.append_child_value("diagonal_fov", "70")
      .append_child_value("horizontal_fov", "58.5")
      .append_child_value("vertical_fov", "45.5999985");
  auto markers = setup.append_child("markers");
  for (int j = 0; j < joint_count; ++j) {
    markers.append_child("marker")
        .append_child_value("label", joint_labels[j])
        .append_child_value("id", std::to_string(j));
  }
}

void describe_channel(navo::xml_element channels, const std::string& label, const char* marker,
                      const char* type, const char* unit) {
  auto c = channels.append_child("channel");
  c.append_child_value("label", label);
  if (marker) c.append_child_value("marker", marker);
  if (type) c.append_child_value("type", type);
  if (unit) c.append_child_value("unit", unit);
}

const char* const axis_types[3] = {"PositionX", "PositionY", "PositionZ"};
const char* const axis_names[3] = {"X", "Y", "Z"};

layout standard_layout(navo::xml_element desc) {
  layout l{164, 2, 1.0, {}, {}, 80, 81};
  auto channels = desc.append_child("channels");
  for (int b = 0; b < 2; ++b) {
    for (int j = 0; j < joint_count; ++j) {
      for (int a = 0; a < 3; ++a) {
        describe_channel(channels, std::string(joint_labels[j]) + "_" + axis_names[a],
                         joint_labels[j], axis_types[a], "meters");
      }
      describe_channel(channels, std::string(joint_labels[j]) + "_Confidence", joint_labels[j],
                       "Confidence", "normalized");
    }
    describe_channel(channels, "SkeletonTrackingId" + std::to_string(b), nullptr, "TrackingId",
                     nullptr);
    describe_channel(channels, "SkeletonQualityFlags" + std::to_string(b), nullptr, nullptr,
                     nullptr);
  }
  for (int j = 0; j < joint_count; ++j) {
    for (int a = 0; a < 3; ++a) l.position_channel[j][a] = 4 * j + a;
    l.confidence_channel[j] = 4 * j + 3;
  }
  return l;
}

layout reordered_layout(navo::xml_element desc) {
  layout l{82, 1, 1000.0, {}, {}, 0, 81};
  auto channels = desc.append_child("channels");
  describe_channel(channels, "SkeletonTrackingId0", nullptr, "TrackingId", nullptr);
  int next = 1;
  for (int j = joint_count - 1; j >= 0; --j) {
    l.confidence_channel[j] = next++;
    describe_channel(channels, std::string(joint_labels[j]) + "_Confidence", joint_labels[j],
                     "Confidence", "normalized");
    for (int a = 2; a >= 0; --a) {
      l.position_channel[j][a] = next++;
      describe_channel(channels, std::string(joint_labels[j]) + "_" + axis_names[a],
                       joint_labels[j], axis_types[a], "millimeters");
    }
  }
  describe_channel(channels, "SkeletonQualityFlags0", nullptr, nullptr, nullptr);
  return l;
}

// Returns the sample for a pose; a block no person fills stays zero.
std::vector<float> pack(const layout& l, const std::vector<person>& people) {
  std::vector<float> sample(static_cast<std::size_t>(l.channels), 0.0f);
  const int block = l.channels / l.people;
  for (std::size_t b = 0; b < people.size(); ++b) {
    const int base = static_cast<int>(b) * block;
    const auto at = [&](int channel) -> float& {
      return sample[static_cast<std::size_t>(base + channel)];
    };
    for (int j = 0; j < joint_count; ++j) {
      for (int a = 0; a < 3; ++a)
        at(l.position_channel[j][a]) = static_cast<float>(people[b].joints[j].at[a] * l.scale);
      at(l.confidence_channel[j]) = static_cast<float>(people[b].joints[j].confidence);
    }
    at(l.tracking_id_channel) = people[b].tracking_id;
  }
  return sample;
}

// Returns the people as the page should draw them: meters as the channels carry them.
json expected(const layout& l, const std::vector<person>& people) {
  auto result = json::array();
  for (std::size_t b = 0; b < people.size(); ++b) {
    auto joints = json::array();
    for (int j = 0; j < joint_count; ++j) {
      const auto& jt = people[b].joints[j];
      auto carried = json::array();
      for (int a = 0; a < 3; ++a)
        carried.push_back(static_cast<double>(static_cast<float>(jt.at[a] * l.scale)) / l.scale);
      const char* state = jt.confidence >= 0.75   ? "tracked"
                          : jt.confidence >= 0.25 ? "inferred"
                                                  : "lost";
      joints.push_back({{"label", joint_labels[j]}, {"position", carried}, {"state", state}});
    }
    result.push_back({{"index", b}, {"trackingId", people[b].tracking_id}, {"joints", joints}});
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  std::string layout_name = "standard";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--name") name = argv[i + 1];
    if (option == "--layout") layout_name = argv[i + 1];
  }
  if (name.empty() || (layout_name != "standard" && layout_name != "reordered")) {
    std::cerr << "usage: skeleton_outlet --name NAME [--layout standard|reordered]\n";
    return 2;
  }

  const bool standard = layout_name == "standard";
  navo::stream_info info(name, "Mocap", standard ? 164 : 82, 30.0, navo::channel_format_t::float32,
                         name + "-source");
  describe_setup(info.desc());
  const layout l = standard ? standard_layout(info.desc()) : reordered_layout(info.desc());
  info.desc()
      .append_child("acquisition")
      .append_child_value("manufacturer", "Orvessa")
      .append_child_value("model", "test rig");

  const int people = standard ? 2 : 1;
  const std::vector<std::vector<person>> poses = {pose(0, people), pose(1, people),
                                                  moved_pose(2, people), moved_pose(3, people)};
  std::optional<navo::stream_outlet> outlet(std::in_place, info);

  auto expected_poses = json::array();
  for (const auto& p : poses) expected_poses.push_back(expected(l, p));
  std::cout << json({{"event", "ready"},
                     {"uid", outlet->info().uid()},
                     {"source_id", outlet->info().source_id()},
                     {"poses", expected_poses}})
                   .dump()
            << std::endl;

  std::mutex mutex;
  std::vector<float> current = pack(l, poses[0]);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        outlet->push_sample(current);
      }
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });
  const auto end_stream = [&] {
    stop = true;
    if (pusher.joinable()) pusher.join();
    outlet.reset();
  };

  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("pose ", 0) == 0) {
      const auto n = static_cast<std::size_t>(std::stoul(line.substr(5)));
      if (n < poses.size()) {
        std::lock_guard<std::mutex> lock(mutex);
        current = pack(l, poses[n]);
      }
    } else if (line == "end") {
      end_stream();
      std::cout << json({{"event", "ended"}}).dump() << std::endl;
    }
  }
  end_stream();
  return 0;
}
