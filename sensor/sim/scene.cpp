/*
 * Turns a frame number into a filled skeleton frame. The number becomes a time; each person's
 * timeline gives the activity at that time, pose_at() its pose and joints_of() the joints, which
 * go into one entry of the frame with tracking levels added. Slots and ids derive from the seed
 * and the visit, so they repeat from run to run. Rendering also moves the timelines along, so
 * calls on one scene must not overlap.
 */
#include "scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "body.hpp"
#include "sensor_base.hpp"
#include "timeline.hpp"

namespace orvessa::sensor::sim {

struct scene::impl {
  std::uint64_t seed;
  std::vector<person_timeline> persons;
  int first_slot;
  std::uint32_t first_id;

  impl(std::uint64_t s, int n) : seed(s) {
    const int people = std::clamp(n, 1, 2);
    for (int i = 0; i < people; ++i) persons.emplace_back(seed, i, people);
    first_slot = static_cast<int>(mix(seed, 21) % SKELETON_ENTRY_COUNT);
    first_id = 1 + static_cast<std::uint32_t>(mix(seed, 22) % 50);
  }

  void render(std::int64_t n, skeleton_frame& frame) {
    std::memset(&frame, 0, sizeof frame);
    const double t = static_cast<double>(n) / frames_per_second;
    std::memcpy(frame.header, &n, sizeof n);  // the frame number, for whoever looks
    for (auto& p : persons) {
      const segment& s = p.at(t);
      if (s.visit < 0) continue;
      const pose pz = pose_at(s, t);
      if (std::abs(pz.x) > view_edge_x(pz.z)) continue;  // the root is out of view: nobody there
      int slot = first_slot;
      std::uint32_t id = first_id;
      if (p.index() == 1) {
        const auto v = static_cast<std::uint64_t>(s.visit);
        // An offset of 1 to 5 modulo the six entries cannot land on the first person's slot:
        // first_slot 4 and a draw of 3 give (4 + 1 + 3) % 6 = 2. It depends on the visit alone, so
        // the slot holds until the person leaves.
        slot = (first_slot + 1 + static_cast<int>(mix(seed, 23, v) % 5)) % SKELETON_ENTRY_COUNT;
        id = first_id + 1 + static_cast<std::uint32_t>(s.visit);
      }
      skeleton_entry& e = frame.entries[slot];
      e.tracking_state = SKELETON_TRACKED;
      e.tracking_id = id;
      const auto joints = joints_of(pz, p.size());
      for (std::size_t j = 0; j < joint_count; ++j) {
        const vec& v = joints[j];
        e.joints[j] = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z),
                       1.0f};
      }
      synthesise_levels(e, seed, id, t);
      // Turned sideways, the arm on the far side is hidden behind the body: its lower half
      // is inferred.
      const double depth = joints[joint_index(joint::shoulder_right)].z -
                           joints[joint_index(joint::shoulder_left)].z;  // right behind left
      // The shoulders are 0.34 m apart at size 1, so this starts at a turn of about 40 degrees. It
      // comes after synthesise_levels() because min() lowers levels already set.
      if (std::abs(depth) > 0.22) {
        const limb& far_arm = depth > 0 ? right_arm : left_arm;
        for (const joint j : {far_arm[1], far_arm[2], far_arm[3]}) {
          e.joint_levels[joint_index(j)] = std::min(e.joint_levels[joint_index(j)], JOINT_INFERRED);
        }
      }
    }
  }
};

scene::scene(std::uint64_t seed, int people) : impl_(std::make_unique<impl>(seed, people)) {}
scene::~scene() = default;
scene::scene(scene&&) noexcept = default;
scene& scene::operator=(scene&&) noexcept = default;

void scene::render(std::int64_t n, skeleton_frame& frame) {
  impl_->render(n, frame);
}

}  // namespace orvessa::sensor::sim
