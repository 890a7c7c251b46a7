#pragma once

#include <stdexcept>

#include "sensor/runtime.hpp"

namespace orvessa {

// The one place where a sensor-runtime result becomes an exception: a negative code throws
// std::runtime_error carrying `message`; any other code returns it.
inline result_code check(result_code code, const char* message) {
  if (code < 0) throw std::runtime_error(message);
  return code;
}

}  // namespace orvessa
