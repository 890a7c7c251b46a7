#pragma once

// Helpers shared by the test executables.

#include <chrono>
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

}  // namespace navo_test
