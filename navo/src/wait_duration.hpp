#pragma once

// The library keeps its waits as std::chrono durations; its public interface takes them as
// seconds in a double. This is where one becomes the other.

#include <chrono>

#include "navo/common.hpp"

namespace navo::detail {

// Returns the wait a public timeout in seconds asks for, read through navo::wait_limit():
// zero for NaN or a negative timeout, at most forever.
constexpr std::chrono::nanoseconds wait_duration(double timeout_seconds) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(wait_limit(timeout_seconds)));
}

}  // namespace navo::detail
