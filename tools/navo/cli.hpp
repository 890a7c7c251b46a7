#pragma once

// The `navo` program: list, show, echo, measure (hz) and view streams. Every subcommand prints its
// results to `out`, its complaints to `err`, and returns the program's exit status.

#include <iosfwd>
#include <string>
#include <vector>

namespace navo_cli {

// The exit statuses of every subcommand.
enum exit_status : int {
  exit_ok = 0,
  exit_failed = 1,  // nothing matched in time, or the stream could not be used
  exit_usage = 2,   // the command line is wrong
  // A long-running command stopped by Ctrl-C (SIGINT) or SIGTERM: 128 + the signal.
  exit_interrupted = 130,
  exit_terminated = 143,
};

// Runs the program on its arguments (the program name left out); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace navo_cli
