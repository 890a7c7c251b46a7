#pragma once

// Helpers shared by the test executables.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "navo/stream_info.hpp"

namespace navo_test {

// Returns a stream name no other test process on this machine uses: prefix, pid and a counter.
std::string unique_name(const std::string& prefix);

// Polls pred every few milliseconds until it holds; returns false when the timeout passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Returns the one visible stream of that name; throws std::runtime_error when not exactly one
// answers within 10 s, so the test using it fails.
navo::stream_info find_one(const std::string& name);

// Sends one sample through a new outlet named `name` and an inlet of this process; returns
// what failed, or "".
std::string round_trip(const std::string& name, float value);

// A folder of the test's own in the temporary folder ($TMPDIR, else /tmp), removed with
// everything in it when it goes, also when the test failed or made parts of it read-only.
class temp_dir {
 public:
  // prefix starts the folder's name, so that a folder left by a killed test tells its owner.
  explicit temp_dir(const std::string& prefix = "navo-test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const noexcept { return path_; }
  // Returns the full path of a file or folder in it.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  std::filesystem::path operator/(const std::string& relative) const {
    return std::filesystem::path(path_) / relative;
  }
  // Writes text to the relative path, making the folders on the way; returns the full path.
  std::string write(const std::string& relative, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace navo_test
