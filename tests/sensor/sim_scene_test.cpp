// The simulator's scene over minutes of simulated time, rendered without the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "scene.hpp"
#include "sensor_base.hpp"

namespace {

using orvessa::sensor::clipped_edges;
using orvessa::sensor::sim::scene;

// Parent and child of each bone.
const int bones[][2] = {{0, 1},   {1, 2},  {2, 3},   {2, 4},   {4, 5},  {5, 6},   {6, 7},
                        {2, 8},   {8, 9},  {9, 10},  {10, 11}, {0, 12}, {12, 13}, {13, 14},
                        {14, 15}, {0, 16}, {16, 17}, {17, 18}, {18, 19}};

// Coordinates are subtracted first and widened to double for the squares and the sum. Lengths and
// speeds below are in meters because the joints are.
double distance(const joint_position& a, const joint_position& b) {
  return std::sqrt(double(a.x - b.x) * double(a.x - b.x) + double(a.y - b.y) * double(a.y - b.y) +
                   double(a.z - b.z) * double(a.z - b.z));
}

// One tracked person in one frame.
struct sighting {
  std::int64_t frame;
  int slot;
  // A copy, since the frame it comes from is overwritten by the next render.
  skeleton_entry entry;
};

// Three minutes of the default room, rendered once for all tests.
const std::vector<sighting>& three_minutes() {
  // Built on the first call, by whichever test gets there first, so a failed check inside the
  // lambda is reported under that test. Nothing changes the vector afterwards, which lets tests
  // keep pointers into it.
  static const std::vector<sighting> all = [] {
    std::vector<sighting> out;
    scene s(1, 2);
    skeleton_frame f;
    // 5400 frames, at 30 a second. Sightings are stored in rising frame order, and by slot within
    // a frame; the tests on ids and on speed depend on that order.
    for (std::int64_t n = 0; n < 3 * 60 * 30; ++n) {
      s.render(n, f);
      for (int slot = 0; slot < SKELETON_ENTRY_COUNT; ++slot) {
        // No third state may appear: the tests below look at tracked entries alone and would miss
        // it.
        EXPECT_TRUE(f.entries[slot].tracking_state == SKELETON_NOT_TRACKED ||
                    f.entries[slot].tracking_state == SKELETON_TRACKED);
        if (f.entries[slot].tracking_state == SKELETON_TRACKED) {
          out.push_back({n, slot, f.entries[slot]});
        }
      }
    }
    return out;
  }();
  return all;
}

TEST(sim_scene, bones_keep_their_lengths) {
  std::map<std::uint32_t, std::vector<double>> first;  // per tracking id
  for (const auto& s : three_minutes()) {
    // `fresh` is true only at the first sighting of an id. That sighting stores its lengths in the
    // order of `bones`, so index b finds the same bone in every later one.
    auto [it, fresh] = first.try_emplace(s.entry.tracking_id);
    for (std::size_t b = 0; b < std::size(bones); ++b) {
      const double length = distance(s.entry.joints[bones[b][0]], s.entry.joints[bones[b][1]]);
      if (fresh) {
        it->second.push_back(length);
        EXPECT_GT(length, 0.04);
        EXPECT_LT(length, 0.5);
      } else {
        // A millimeter of tolerance, for the rounding of float coordinates.
        ASSERT_NEAR(length, it->second[b], 1e-3) << "bone " << b << " frame " << s.frame;
      }
    }
  }
}

TEST(sim_scene, people_stay_within_range_and_what_is_tracked_is_in_view) {
  for (const auto& s : three_minutes()) {
    std::uint32_t edges = 0;
    for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
      const joint_position& p = s.entry.joints[j];
      ASSERT_GE(p.z, 1.5f) << "frame " << s.frame;
      ASSERT_LE(p.z, 3.5f) << "frame " << s.frame;
      const std::uint32_t e = clipped_edges(p);
      edges |= e;
      // This holds one way only: a joint out of view must be untracked, but one in view may be
      // untracked as well.
      if (e != 0) {
        EXPECT_EQ(s.entry.joint_levels[j], JOINT_NOT_TRACKED);
      }
    }
    // Top and bottom are masked out, so only a root beyond the left or right edge fails.
    EXPECT_EQ(clipped_edges(s.entry.joints[0]) & (SKELETON_CLIPPED_LEFT | SKELETON_CLIPPED_RIGHT),
              0u)
        << "the root of a tracked person is in view, frame " << s.frame;
    // Equality, so the flags must name every edge that some joint crosses and carry no other bit.
    EXPECT_EQ(s.entry.quality_flags, edges) << "frame " << s.frame;
  }
}

TEST(sim_scene, joints_are_now_and_then_inferred_lost_or_clipped) {
  std::map<std::int32_t, int> levels;
  int clipped = 0;
  for (const auto& s : three_minutes()) {
    for (const std::int32_t level : s.entry.joint_levels) ++levels[level];
    // Adds one per sighting, however many joints are cut off.
    clipped += s.entry.quality_flags != 0;
  }
  // Indexing the map with a level that never occurred yields 0, so the check fails as it should.
  EXPECT_GT(levels[JOINT_INFERRED], 0);
  EXPECT_GT(levels[JOINT_NOT_TRACKED], 0);
  // Mostly tracked all the same.
  EXPECT_GT(levels[JOINT_TRACKED], 5 * (levels[JOINT_INFERRED] + levels[JOINT_NOT_TRACKED]));
  EXPECT_GT(clipped, 0);
}

TEST(sim_scene, a_second_person_comes_and_goes_with_a_new_id_each_time) {
  std::map<std::int64_t, int> people;                       // per frame
  std::map<std::uint32_t, std::vector<std::int64_t>> seen;  // frames per id
  std::map<std::uint32_t, std::set<int>> slots;
  for (const auto& s : three_minutes()) {
    ++people[s.frame];
    seen[s.entry.tracking_id].push_back(s.frame);
    slots[s.entry.tracking_id].insert(s.slot);
  }
  // A frame without anyone adds no key, so the map reaches 5400 entries only if none was empty.
  ASSERT_EQ(people.size(), std::size_t(3 * 60 * 30)) << "someone is in view in every frame";
  std::set<int> counts;
  for (const auto& [frame, n] : people) counts.insert(n);
  // Both counts have to occur, and no other.
  EXPECT_EQ(counts, (std::set<int>{1, 2}));
  EXPECT_GE(seen.size(), 4u) << "the second person came back at least thrice";
  // Frames per id are in rising order, so first and last give the span. An id seen in frames 10 to
  // 14 spans 5 and needs 5 sightings; a gap at 12 would leave 4.
  for (const auto& [id, frames] : seen) {
    SCOPED_TRACE(id);
    EXPECT_NE(id, 0u);
    // Gone once, an id never comes back.
    EXPECT_EQ(frames.back() - frames.front() + 1, std::int64_t(frames.size()));
    EXPECT_EQ(slots[id].size(), 1u) << "a person keeps its entry while in view";
  }
}

TEST(sim_scene, people_walk_turn_and_wave) {
  std::map<std::uint32_t, const skeleton_entry*> previous;
  double walked = 0, fastest_root = 0, fastest_joint = 0;
  int hands_up = 0;
  // Starting values outside the range of atan2, -pi to pi, so the first sighting replaces both.
  double min_facing = 10, max_facing = -10;
  for (const auto& s : three_minutes()) {
    const skeleton_entry& e = s.entry;
    // An id is in view without gaps, so its previous sighting is one frame back and a distance
    // times 30 is a speed: 0.05 m in a frame is 1.5 m/s. A newcomer has no previous sighting, so
    // the way from where someone else stood is not counted.
    if (auto it = previous.find(e.tracking_id); it != previous.end()) {
      const double step = distance(e.joints[0], it->second->joints[0]);
      walked += step;
      fastest_root = std::max(fastest_root, step * 30);
      for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
        fastest_joint = std::max(fastest_joint, distance(e.joints[j], it->second->joints[j]) * 30);
      }
    }
    previous[e.tracking_id] = &e;
    // A hand above the head: waving.
    hands_up += e.joints[7].y > e.joints[3].y || e.joints[11].y > e.joints[3].y;
    // Which way the shoulders face, seen from above.
    const double facing =
        std::atan2(double(e.joints[8].z - e.joints[4].z), double(e.joints[8].x - e.joints[4].x));
    min_facing = std::min(min_facing, facing);
    max_facing = std::max(max_facing, facing);
  }
  EXPECT_GT(walked, 20.0) << "meters walked in three minutes";
  EXPECT_LT(fastest_root, 2.0) << "m/s";
  EXPECT_LT(fastest_joint, 8.0) << "m/s";
  // 150 sightings, five seconds' worth for one person.
  EXPECT_GT(hands_up, 30 * 5) << "frames with a hand raised";
  EXPECT_GT(max_facing - min_facing, 1.5) << "radians the shoulders turned through";
}

TEST(sim_scene, is_deterministic_in_seed_and_frame) {
  // Each call makes a new scene but renders all its frames into the same record. The result is
  // keyed by frame number, so two orders of rendering can be compared directly.
  auto frames_of = [](std::uint64_t seed, std::vector<std::int64_t> order) {
    scene s(seed, 2);
    std::map<std::int64_t, std::vector<unsigned char>> out;
    skeleton_frame f;
    for (const auto n : order) {
      s.render(n, f);
      // Compared as raw bytes, so anything left over from the frame rendered before shows up as a
      // difference between the two orders.
      const auto* bytes = reinterpret_cast<const unsigned char*>(&f);
      out[n].assign(bytes, bytes + sizeof f);
    }
    return out;
  };
  const auto forward = frames_of(7, {0, 100, 2000, 4000});
  EXPECT_EQ(frames_of(7, {4000, 2000, 100, 0}), forward) << "going back replays the same";
  EXPECT_NE(frames_of(8, {0, 100, 2000, 4000}), forward);
}

TEST(sim_scene, with_one_person_allowed_shows_exactly_one) {
  scene s(1, 1);
  skeleton_frame f;
  // Steps of 7 frames through two minutes, so the scene must also be right when frames are
  // skipped.
  for (std::int64_t n = 0; n < 2 * 60 * 30; n += 7) {
    s.render(n, f);
    const auto tracked =
        std::count_if(std::begin(f.entries), std::end(f.entries),
                      [](const skeleton_entry& e) { return e.tracking_state == SKELETON_TRACKED; });
    ASSERT_EQ(tracked, 1) << "frame " << n;
  }
}

TEST(sim_settings, the_identifier_can_be_set_and_is_checked) {
  struct case_t {
    const char* value;  // nullptr: unset
    const char* id;     // nullptr: refused
  };
  // An empty value counts as unset. The two long ones sit on either side of the limit: 64
  // characters pass, 65 are refused.
  const case_t cases[] = {
      {nullptr, "orvessa-sim"},
      {"", "orvessa-sim"},
      {"lab-a", "lab-a"},
      {"Bench_2.left", "Bench_2.left"},
      {"two words", nullptr},
      {"caf\xc3\xa9", nullptr},
      {"x/y", nullptr},
      {"0123456789012345678901234567890123456789012345678901234567890123",
       "0123456789012345678901234567890123456789012345678901234567890123"},
      {"01234567890123456789012345678901234567890123456789012345678901234", nullptr},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // The environment outlasts a row, so the unset case has to remove the variable, whatever was
    // there before.
    if (c.value == nullptr) {
      ::unsetenv("ORVESSA_SIM_ID");
    } else {
      ::setenv("ORVESSA_SIM_ID", c.value, 1);
    }
    // A refused row must have a value, as the expected message quotes it; the unset row has an id
    // and does not come here.
    if (c.id == nullptr) {
      try {
        orvessa::sensor::sim::read_settings();
        ADD_FAILURE() << "accepted";
      } catch (const orvessa::sensor::config_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("ORVESSA_SIM_ID must be 1 to 64 ASCII letters, digits, '.', '_' or "
                              "'-', not \"") +
                      c.value + "\"");
      }
    } else {
      // The settings have to be read from the environment at each call, or later rows would get
      // the id of an earlier one.
      EXPECT_EQ(orvessa::sensor::sim::read_settings().id, c.id);
    }
  }
  ::unsetenv("ORVESSA_SIM_ID");
}

}  // namespace
