#pragma once

// Helpers shared by the test executables.

#include <chrono>
#include <functional>
#include <string>

namespace navo_test {

// Returns a stream name no other test process on this machine uses: prefix, pid and a counter.
std::string unique_name(const std::string& prefix);

// Polls pred every few milliseconds until it holds; returns false when the timeout passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace navo_test
