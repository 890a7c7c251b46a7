#pragma once

// Runs the navo command in this process, as the tools' tests drive it.

#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "cli.hpp"

namespace navo_test {

// Returns the exit status and what `navo ARGS...` wrote to standard output and error.
inline run_result navo_run(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = navo_cli::run(args, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace navo_test
