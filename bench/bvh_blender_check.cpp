// Blender's BVH importer on a take `navo export --bvh` wrote: a minute of the simulator's
// room is exported, the first person's take imported with Debian's Blender run headless, and
// every joint of every 30th frame compared with where the recording had it. Blender is too
// heavy for the test suite; ./dev bench runs this, and it says so and stops where Blender
// is not installed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli.hpp"
#include "simulated_room.hpp"

namespace fs = std::filesystem;

namespace {

// The BVH joint at each of our twenty joints, as `navo export --bvh` names them.
const char* const bvh_joints[20] = {"Hips",       "Spine",        "Neck",      "Head",
                                    "LeftArm",    "LeftForeArm",  "LeftHand",  "LeftHandIndex1",
                                    "RightArm",   "RightForeArm", "RightHand", "RightHandIndex1",
                                    "LeftUpLeg",  "LeftLeg",      "LeftFoot",  "LeftToeBase",
                                    "RightUpLeg", "RightLeg",     "RightFoot", "RightToeBase"};

}  // namespace

int main() {
  if (std::system("command -v blender >/dev/null 2>&1") != 0) {
    std::cout << "bvh_blender_check: skipped, blender is not installed (apt-get install blender)\n";
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "navo-blender-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path rec = dir / "room.navo";
  const auto samples = navo_test::record_simulated_room(rec, 30 * 60);
  std::ostringstream out, err;
  if (navo_cli::run({"export", rec.string(), "--bvh", (dir / "bvh").string()}, out, err) != 0) {
    std::cerr << err.str();
    fs::remove_all(dir);
    return 1;
  }
  const std::string take = out.str().substr(0, out.str().find('\n'));
  // The take's person is block 0's in the first sample (the one always in the room); the
  // file's axes are the camera's turned half a turn about y.
  const float first_id = samples.front()[80];
  std::ofstream expected(dir / "expected.txt");
  int frame = 0;
  for (const auto& s : samples) {
    for (int b = 0; b < 2; ++b) {
      const float* block = s.data() + b * 82;
      if (block[80] != first_id || (block[0] == 0 && block[1] == 0 && block[2] == 0)) continue;
      if (frame % 30 == 0) {
        for (int j = 0; j < 20; ++j) {
          expected << frame << ' ' << bvh_joints[j] << ' ' << -block[4 * j] << ' '
                   << block[4 * j + 1] << ' ' << -block[4 * j + 2] << '\n';
        }
      }
      ++frame;
    }
  }
  expected.close();
  const std::string script = std::string(NAVO_SOURCE_DIR) + "/bench/bvh_blender_import.py";
  const std::string command = "blender -b --factory-startup --python " + script + " -- " + take +
                              " " + (dir / "expected.txt").string() + " 2>&1";
  FILE* blender = ::popen(command.c_str(), "r");
  std::string printed;
  char line[4096];
  while (std::fgets(line, sizeof line, blender) != nullptr) printed += line;
  const int status = ::pclose(blender);
  fs::remove_all(dir);
  const auto at = printed.find("blender-check ");
  if (status != 0 || at == std::string::npos) {
    std::cerr << "bvh_blender_check: Blender did not import the take:\n" << printed;
    return 1;
  }
  std::cout << "bvh_blender_check: " << frame << " frames exported; Blender "
            << printed.substr(at + 14, printed.find('\n', at) - at - 14) << '\n';
  return 0;
}
