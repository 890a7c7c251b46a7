// What every sensor runtime must do, checked against each runtime of the tree as the program
// meets it: a shared library loaded by path, reached only through its two C exports.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/runtime.hpp"
#include "support.hpp"

namespace {

struct runtime_case {
  const char* name;
  const char* library;
  // Sets the runtime's environment up; returns false when what it needs is missing here.
  std::function<bool()> prepare;
};

// Names the case in test output.
[[maybe_unused]] void PrintTo(const runtime_case& c, std::ostream* os) {
  *os << c.name;
}

const char* const kinder_gator =
    ORVESSA_RECORDINGS "kinder_gator/POSE-p565_03-Wave-your-hand-1469182439786.csv";

bool prepare_sim() {
  ::unsetenv("ORVESSA_SIM_SEED");
  ::unsetenv("ORVESSA_SIM_PEOPLE");
  ::unsetenv("ORVESSA_SIM_SENSORS");
  return true;
}

bool prepare_replay() {
  if (::access(kinder_gator, R_OK) != 0) return false;
  ::setenv("ORVESSA_REPLAY_FILES", kinder_gator, 1);
  return true;
}

// Motion capture at 120 frames a second, through the same runtime. (Each case runs in a process
// of its own under CTest, so this one's sensor plays this file.)
bool prepare_replay_bvh() {
  static const std::string cmu = ORVESSA_RECORDINGS "cmu_bvh/05_06.bvh";
  if (::access(cmu.c_str(), R_OK) != 0) return false;
  ::setenv("ORVESSA_REPLAY_FILES", cmu.c_str(), 1);
  return true;
}

bool prepare_fake() {
  // A few frames, then the end of the script.
  // Removed when the test program ends. A death test's child is this program run again,
  // and ends without removing anything: it reads the file its parent wrote.
  static std::optional<navo_test::temp_dir> dir;
  static const std::string path = [] {
    if (const char* parents = std::getenv("CONFORMANCE_FAKE_SCENARIO")) return std::string(parents);
    dir.emplace("conformance-fake");
    std::ostringstream script;
    script << "identifier conformance-fake\n";
    for (int i = 0; i < 5; ++i) {
      script << "frame\nentry " << i % 6 << " 2 " << 10 + i << " 0\nlevels " << i % 6 << " "
             << i % 3 << "\n";
    }
    const std::string written = dir->write("scenario", script.str());
    ::setenv("CONFORMANCE_FAKE_SCENARIO", written.c_str(), 1);
    return written;
  }();
  ::setenv("ORVESSA_FAKE_SCENARIO", path.c_str(), 1);
  ::unsetenv("ORVESSA_FAKE_LOG");
  return true;
}

const runtime_case cases[] = {
    {"sim", ORVESSA_SIM_RUNTIME, prepare_sim},
    {"replay", ORVESSA_REPLAY_RUNTIME, prepare_replay},
    {"replay_bvh", ORVESSA_REPLAY_RUNTIME, prepare_replay_bvh},
    {"fake", ORVESSA_FAKE_RUNTIME, prepare_fake},
};

class runtime_conformance : public ::testing::TestWithParam<runtime_case> {
 protected:
  void SetUp() override {
    if (!GetParam().prepare())
      GTEST_SKIP() << "no shared recordings at " ORVESSA_RECORDINGS
                      " (../shared/data/skeletons/ from the project's root)";
    // Every runtime has the same soname; loading by path keeps them apart.
    handle_ = ::dlopen(GetParam().library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    count_ =
        reinterpret_cast<get_sensor_count_fn>(::dlsym(handle_, SENSOR_GET_SENSOR_COUNT_SYMBOL));
    create_ = reinterpret_cast<create_sensor_by_index_fn>(
        ::dlsym(handle_, SENSOR_CREATE_SENSOR_BY_INDEX_SYMBOL));
    ASSERT_NE(count_, nullptr);
    ASSERT_NE(create_, nullptr);
  }
  // The runtime stays loaded: it owns sensors that live as long as the process.

  sensor_interface* sensor0() {
    sensor_interface* s = nullptr;
    EXPECT_GE(create_(0, &s), 0);
    return s;
  }

  // Brings sensor 0 to tracking, whatever state an earlier test left it in.
  sensor_interface* tracking_sensor() {
    sensor_interface* s = sensor0();
    if (s == nullptr) return nullptr;
    EXPECT_GE(s->ops->initialize(s, SENSOR_INITIALIZE_SKELETON), 0);
    EXPECT_GE(s->ops->enable_skeleton_tracking(s, nullptr, SKELETON_TRACKING_EVERY_FRAME), 0);
    return s;
  }

  void* handle_ = nullptr;
  get_sensor_count_fn count_ = nullptr;
  create_sensor_by_index_fn create_ = nullptr;
};

TEST_P(runtime_conformance, reports_at_least_one_sensor) {
  std::int32_t count = -1;
  ASSERT_GE(count_(&count), 0);
  EXPECT_GE(count, 1);
  EXPECT_LT(count_(nullptr), 0);
}

TEST_P(runtime_conformance, has_no_sensor_outside_the_count) {
  std::int32_t count = 0;
  ASSERT_GE(count_(&count), 0);
  for (const std::int32_t index : {-1, count, count + 7}) {
    SCOPED_TRACE(index);
    sensor_interface* untouched = reinterpret_cast<sensor_interface*>(0x1);
    EXPECT_LT(create_(index, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<sensor_interface*>(0x1));
  }
  EXPECT_LT(create_(0, nullptr), 0);
}

TEST_P(runtime_conformance, gives_the_same_sensor_and_a_stable_ascii_identifier) {
  sensor_interface* a = sensor0();
  sensor_interface* b = sensor0();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  ASSERT_NE(a->ops, nullptr);
  const wchar_t* id = a->ops->sensor_identifier(a);
  ASSERT_NE(id, nullptr);
  const std::wstring first = id;
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, std::wstring(a->ops->sensor_identifier(a)));
  // ASCII, so that the conversion succeeds in any locale.
  for (const wchar_t c : first) EXPECT_LT(static_cast<unsigned>(c), 0x80u);
}

// Run in a child process, so that the sensor is as fresh as the program finds it.
void life_cycle(get_sensor_count_fn count, create_sensor_by_index_fn create) {
  std::int32_t n = 0;
  ASSERT_GE(count(&n), 0);
  sensor_interface* s = nullptr;
  ASSERT_GE(create(0, &s), 0);
  skeleton_frame frame{};
  EXPECT_LT(s->ops->enable_skeleton_tracking(s, nullptr, 1), 0) << "before initialize";
  EXPECT_LT(s->ops->get_next_skeleton_frame(s, 0, &frame), 0) << "before initialize";
  ASSERT_GE(s->ops->initialize(s, SENSOR_INITIALIZE_SKELETON), 0);
  EXPECT_LT(s->ops->get_next_skeleton_frame(s, 0, &frame), 0) << "before tracking";
  ASSERT_GE(s->ops->enable_skeleton_tracking(s, nullptr, SKELETON_TRACKING_EVERY_FRAME), 0);
  bool got = false;
  for (int i = 0; i < 20 && !got; ++i) got = s->ops->get_next_skeleton_frame(s, 100, &frame) >= 0;
  EXPECT_TRUE(got) << "no frame within 20 waits of 100 ms";
}

TEST_P(runtime_conformance, follows_the_life_cycle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        life_cycle(count_, create_);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(runtime_conformance, fills_the_record_and_nothing_beyond_it) {
  sensor_interface* s = tracking_sensor();
  ASSERT_NE(s, nullptr);
  constexpr std::size_t guard = 64;
  std::vector<unsigned char> memory(guard + sizeof(skeleton_frame) + guard, 0xcd);
  auto* frame = reinterpret_cast<skeleton_frame*>(memory.data() + guard);
  int frames = 0;
  for (int i = 0; i < 10; ++i) {
    std::memset(frame, 0, sizeof *frame);
    if (s->ops->get_next_skeleton_frame(s, 100, frame) < 0) continue;
    ++frames;
    for (const skeleton_entry& e : frame->entries) {
      if (e.tracking_state != SKELETON_TRACKED) continue;
      for (int j = 0; j < SKELETON_JOINT_COUNT; ++j) {
        EXPECT_GE(e.joint_levels[j], JOINT_NOT_TRACKED);
        EXPECT_LE(e.joint_levels[j], JOINT_TRACKED);
      }
    }
  }
  EXPECT_GT(frames, 0);
  for (std::size_t i = 0; i < guard; ++i) {
    ASSERT_EQ(memory[i], 0xcd) << "byte " << i << " before the record";
    ASSERT_EQ(memory[memory.size() - 1 - i], 0xcd) << "byte " << i << " after the record";
  }
  EXPECT_LT(s->ops->get_next_skeleton_frame(s, 0, nullptr), 0);
}

// A bound, not a speed check: a runtime that ignores the wait limit blocks its caller.
TEST_P(runtime_conformance, returns_within_the_wait_limit) {
  sensor_interface* s = tracking_sensor();
  ASSERT_NE(s, nullptr);
  skeleton_frame frame{};
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)s->ops->get_next_skeleton_frame(s, 20, &frame);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

INSTANTIATE_TEST_SUITE_P(runtimes, runtime_conformance, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<runtime_case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
