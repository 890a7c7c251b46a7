#pragma once

// Programs a test runs in processes of their own.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace navo_test {

// Where a child's standard output or error goes.
enum class output { capture, inherit, discard };

struct child_options {
  // NAME=VALUE settings over this process's environment, each replacing one of that name.
  // Unless they set TMPDIR, the program gets a temporary folder of its own, removed once it
  // ended: what a killed program leaves there (an outlet's sockets, say) goes with it.
  std::vector<std::string> env;
  // Standard input: /dev/null, unless it is a pipe (close_stdin() then tells the program to
  // end) or a file read from its start.
  bool stdin_pipe = false;
  std::string stdin_file;
  // Captured output is read by a thread of the helper's own as it comes, so that a program
  // never blocks on a full pipe; inherited output lands in the test's log.
  output out = output::capture;
  output err = output::capture;
};

// Options with these NAME=VALUE settings over this process's environment, the rest as default.
child_options with_env(std::vector<std::string> env);

// Options for a peer that runs until its stdin closes, with its errors in the test's log.
child_options until_stdin_closes();

// A program started by a test: args[0] is found on PATH unless it holds a slash. Whatever
// the test does, the destructor ends the program and reaps it: it closes a piped stdin and
// gives the program 5 s to end, then kills it (SIGKILL).
class child_process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit child_process(const std::vector<std::string>& args, child_options options = {});
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Returns the next line of standard output (its end taken off), or nothing when output
  // ended or the timeout passed first. A last line without an end counts once output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Returns every line read_line() would give until output ends or the timeout passes.
  std::vector<std::string> lines(std::chrono::milliseconds timeout);
  // Returns all the standard output (error) captured so far, read_line()'s lines included.
  std::string out() const;
  std::string err() const;
  // Returns the standard output read_line() has not given yet, once output ended (or 30 s
  // passed), and counts it as read.
  std::string rest_of_out();

  void close_stdin();
  // Sends the program a signal, if it still runs.
  void signal(int number);

  // Waits for the program to end and its captured output to be read; returns its exit code,
  // -1 when a signal ended it (ended_by() names it), or nothing when it still runs after
  // the timeout (it keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Returns the signal that ended the program, or 0 (it exited, or still runs).
  int ended_by() const noexcept { return signal_; }
  // Sends the signal and waits for the end, killing the program after grace; returns the
  // signal that ended it, or -1 when it exited by itself.
  int stop(int number, std::chrono::milliseconds grace = std::chrono::seconds(30));

  pid_t pid() const noexcept { return pid_; }

 private:
  bool reap(std::chrono::milliseconds timeout);
  void collect();
  bool output_ended(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_[2] = {-1, -1};
  int code_ = -1;
  int signal_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::size_t read_ = 0;
  bool out_open_ = false, err_open_ = false;
  std::thread collector_;
  std::optional<temp_dir> tmp_;
};

// What a program that ran to its end wrote and how it ended.
struct run_result {
  int status;  // its exit code; -1 when a signal ended it or it ran past the timeout
  std::string out;
  std::string err;
};

// Runs the program to its end, capturing both outputs; one still running after the timeout
// is killed, and the test fails.
run_result run_program(const std::vector<std::string>& args, child_options options = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Runs a shell command with its output discarded; returns its exit status (-1 for a signal).
int run_quietly(const std::string& command);

}  // namespace navo_test
