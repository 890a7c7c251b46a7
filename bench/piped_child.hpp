#pragma once

// A process a benchmark starts with its standard input and output on pipes, so that the two
// can talk in lines. The benchmark keeps the process id to read its CPU and memory from /proc
// and to reap it (with wait4 where it wants the child's resource use).

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace navo_bench {

struct piped_child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output, to read
  FILE* in = nullptr;   // its standard input, to write
};

// Starts args[0] (found on PATH unless it holds a slash) with args. Throws std::runtime_error
// when it cannot be started.
inline piped_child spawn_piped(const std::vector<std::string>& args) {
  int outs[2], ins[2];
  if (::pipe(outs) != 0) throw std::runtime_error("pipe");
  if (::pipe(ins) != 0) {
    ::close(outs[0]);
    ::close(outs[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outs[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ins[0], 0);
  posix_spawn_file_actions_addclose(&actions, outs[0]);
  posix_spawn_file_actions_addclose(&actions, ins[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  piped_child c;
  const int failed = posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outs[1]);
  ::close(ins[0]);
  if (failed != 0) {
    ::close(outs[0]);
    ::close(ins[1]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  c.out = ::fdopen(outs[0], "r");
  c.in = ::fdopen(ins[1], "w");
  return c;
}

}  // namespace navo_bench
