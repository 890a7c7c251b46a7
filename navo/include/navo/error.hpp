#pragma once

#include <stdexcept>
#include <string>

#include "navo/export.h"

namespace navo {

// Base of the library's own failures. Invalid arguments are std::invalid_argument instead.
class NAVO_API error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation with a timeout found no answer in time.
class NAVO_API timeout_error : public error {
 public:
  using error::error;
};

// The stream has ended and cannot be recovered.
class NAVO_API lost_error : public error {
 public:
  using error::error;
};

// A setting (environment variable or settings file) holds a value the library cannot use.
class NAVO_API config_error : public error {
 public:
  using error::error;
};

}  // namespace navo
