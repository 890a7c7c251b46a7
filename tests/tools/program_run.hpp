#pragma once

// The navo program as the tools' tests start it in a process of its own (child_process).

#include <string>
#include <vector>

#include "child_process.hpp"

namespace navo_test {

// Returns the command line of `navo ARGS...`, the program built here.
inline std::vector<std::string> navo_program(std::vector<std::string> args) {
  args.insert(args.begin(), NAVO_PROGRAM);
  return args;
}

}  // namespace navo_test
