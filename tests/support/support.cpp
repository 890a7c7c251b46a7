/*
 * Names streams so that tests running in parallel processes or threads don't collide, polls for
 * conditions in place of fixed sleeps, and turns a failed discovery into an exception.
 */
#include "support.hpp"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "navo/discovery.hpp"

namespace navo_test {

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the clock, so a zero timeout still gets one check.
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

}  // namespace navo_test
