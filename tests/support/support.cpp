/*
 * Gives tests names that do not collide, polling with a deadline, temporary folders that remove
 * themselves and a check that one sample gets from an outlet to an inlet. The pieces are
 * independent, except that the sample check finds its stream through find_one, which throws unless
 * exactly one matches.
 */
#include "support.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "navo/discovery.hpp"
#include "navo/inlet.hpp"
#include "navo/outlet.hpp"

namespace navo_test {

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once, even with a zero
  // timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

navo::stream_info find_one(const std::string& name) {
  std::vector<navo::stream_info> found = navo::find_streams("name", name, 1, 10.0);
  if (found.size() != 1) throw std::runtime_error("stream " + name + " not found");
  return found.front();
}

std::string round_trip(const std::string& name, float value) {
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  // The sample is pushed only once a consumer is there, so that the inlet does not miss it. An
  // empty result means success; other texts say which step failed.
  if (!outlet.wait_for_consumers(10.0)) return "no consumer came";
  outlet.push_sample(std::vector<float>{value});
  std::vector<float> got;
  if (inlet.pull_sample(got, 10.0) == 0.0) return "no sample came";
  if (got != std::vector<float>{value}) return "another sample came";
  return "";
}

temp_dir::temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern);
  }
  path_ = pattern;
}

temp_dir::~temp_dir() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (fs::remove_all(path_, ignored) != static_cast<std::uintmax_t>(-1) && !fs::exists(path_)) {
    return;
  }
  // A folder a test made read-only keeps its entries: let the owner in everywhere first.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so access is granted just in time.
    // Symbolic links are skipped because permissions would follow them to targets outside this
    // folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string temp_dir::write(const std::string& relative, const std::string& text) const {
  const auto full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned.
  std::ofstream(full, std::ios::binary) << text;
  return full.string();
}

}  // namespace navo_test
