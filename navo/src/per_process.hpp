#pragma once

// What the library keeps once per process, and a child forked meanwhile gets afresh.
// Internal to the library.

#include <pthread.h>

#include <mutex>

namespace navo::detail {

// Returns the process's one T, made on first use and never destroyed: a user left open at
// exit may still reach it from a static's destructor. Around every fork() T's before_fork()
// and after_fork() hold its locks across it, and in_child() gives the child a T without the
// parent's threads or users.
template <class T>
T& per_process() {
  static T* const made = [] {
    auto* t = new T;
    (void)pthread_atfork([] { per_process<T>().before_fork(); },
                         [] { per_process<T>().after_fork(); },
                         [] { per_process<T>().in_child(); });
    return t;
  }();
  return *made;
}

// The two locks of a process-wide object whose thread runs while it has users: `life` is held
// while that thread starts or stops, `state` guards the rest and is taken after `life`. Its
// before_fork() and after_fork() hold both across fork(), so that the child finds neither
// held by a thread it does not have.
struct process_locks {
  std::mutex life;
  std::mutex state;

  void before_fork() {
    life.lock();
    state.lock();
  }
  void after_fork() {
    state.unlock();
    life.unlock();
  }
};

}  // namespace navo::detail
