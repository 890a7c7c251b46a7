#pragma once

// A program run by the tools' tests in a process of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace navo_test {

// The installed program (or another, found on PATH) in a process of its own: its stdout
// through a pipe, stderr kept.
class program_run {
 public:
  program_run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& program = NAVO_PROGRAM) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = ::fdopen(out[0], "r");
    err_ = ::fdopen(err[0], "r");
  }
  ~program_run() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(out_);
    std::fclose(err_);
  }
  // Returns the next line of standard output, line end included ("" at the end).
  std::string next_line() {
    char line[65536];
    return std::fgets(line, sizeof line, out_) == nullptr ? std::string() : std::string(line);
  }
  void signal(int number) { ::kill(pid_, number); }
  // Waits for the program; returns its exit status, or -1 when a signal ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string rest(FILE* from) {
    std::string text;
    for (int c; (c = std::fgetc(from)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  std::string rest_of_out() { return rest(out_); }
  std::string rest_of_err() { return rest(err_); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

}  // namespace navo_test
