#pragma once

// The script the fake runtime plays, read from the file named by ORVESSA_FAKE_SCENARIO.
//
// One statement per line, words separated by blanks, '#' to the end of the line is a comment:
//
//   count N [RESULT]        get_sensor_count() writes N and returns RESULT (default: 1, 0)
//   create RESULT           result of create_sensor_by_index() (default 0)
//   initialize RESULT       result of initialize() (default 0)
//   enable RESULT           result of enable_skeleton_tracking() (default 0)
//   identifier none         sensor_identifier() returns NULL
//   identifier TEXT [pad C LENGTH]
//                           the identifier: TEXT decoded from UTF-8, then the character C
//                           appended up to LENGTH characters (default "fake-sensor-0")
//   gate PATH               no frame before the file PATH exists: until then every wait runs
//                           out (SENSOR_ETIMEDOUT), so a test can connect its consumer first
//   frame                   the next call returns a frame, filled by the lines that follow:
//   entry SLOT STATE ID FLAGS    entry SLOT (0-5) gets that tracking state, id and flags
//   levels SLOT L | L0 ... L19   joint levels of entry SLOT: one for all, or twenty
//   joints SLOT X0 Y0 Z0 W0 ... X19 Y19 Z19 W19
//                           joint positions of entry SLOT (any strtof text, hex floats too);
//                           without this line joint j of slot s is (s + j/32, j/64, 2 + s/8, 1)
//   timeout                 the next call sleeps the wait limit and returns SENSOR_ETIMEDOUT
//   fail CODE               the next call returns CODE at once
//
// After the last frame, timeout or fail, the sensor behaves like one that sends no more frames:
// each call sleeps the wait limit and returns SENSOR_ETIMEDOUT.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/runtime.hpp"

namespace orvessa::sensor::fake {

// One scripted answer of get_next_skeleton_frame().
struct step {
  enum class kind { frame, timeout, fail } what = kind::frame;
  skeleton_frame frame{};
  result_code code = SENSOR_OK;
};

struct scenario {
  std::int32_t count = 1;
  result_code count_result = SENSOR_OK;
  result_code create_result = SENSOR_OK;
  result_code initialize_result = SENSOR_OK;
  result_code enable_result = SENSOR_OK;
  std::optional<std::wstring> identifier = std::wstring(L"fake-sensor-0");
  std::string gate;
  std::vector<step> steps;
};

// Throws std::runtime_error "LINE: what is wrong" for a statement it cannot read.
scenario parse_scenario(const std::string& text);

// Returns the default position of joint j in entry slot.
joint_position default_joint(int slot, int joint);

}  // namespace orvessa::sensor::fake
