#pragma once

#include <stdexcept>
#include <string>

namespace navo {

// Base of the library's own failures. Invalid arguments are std::invalid_argument instead.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation with a timeout found no answer in time.
class timeout_error : public error {
 public:
  using error::error;
};

// The stream has ended and cannot be recovered.
class lost_error : public error {
 public:
  using error::error;
};

// A setting (environment variable or settings file) holds a value the library cannot use.
class config_error : public error {
 public:
  using error::error;
};

}  // namespace navo
