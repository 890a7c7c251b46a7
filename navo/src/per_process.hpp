#pragma once

// What the library keeps once per process, and a child forked meanwhile gets afresh.
// Internal to the library.

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

// The thread of a process-wide object that runs while the object has users, and the
// condition it sleeps on. Both are used under the object's process_locks: `life` held to
// start or stop the thread, `state` guarding the rest (whether it is asked to stop, and what
// the thread waits for on the condition).
class users_thread {
 public:
  // Starts the thread on `run` unless it runs; life and state are held.
  template <class Run>
  void start_locked(Run run) {
    if (thread_) return;
    stop_ = false;
    thread_ = std::make_unique<std::thread>(std::move(run));
  }
  // Asks the thread to stop, lets go of `state` and joins the thread; life is held.
  void stop(std::unique_lock<std::mutex>& state) {
    stop_ = true;
    state.unlock();
    condition_->notify_all();
    if (thread_) {
      thread_->join();
      thread_.reset();
    }
  }
  // Whether the thread is asked to stop; state is held.
  bool stopping() const noexcept { return stop_; }
  std::condition_variable& condition() noexcept { return *condition_; }
  // In a child forked meanwhile: the parent's thread is not there to join, and a condition
  // it waited on at fork() would hang the child's first notify, so the child gets its own.
  void in_child() {
    (void)thread_.release();
    (void)condition_.release();
    condition_ = std::make_unique<std::condition_variable>();
    stop_ = false;
  }

 private:
  std::unique_ptr<std::condition_variable> condition_ = std::make_unique<std::condition_variable>();
  std::unique_ptr<std::thread> thread_;
  bool stop_ = false;
};

}  // namespace navo::detail
