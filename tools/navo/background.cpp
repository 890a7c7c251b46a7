/*
 * Turns SIGINT and SIGTERM into a flag and runs background threads that can be stopped together.
 * The signal number sits in one process-wide atomic, so the static members can read it without a
 * stop_signals object. Each thread shares two flags with its entry in threads_: one asks it to
 * stop, the other says its body has ended. Starting a thread also joins those that have ended.
 */
#include "background.hpp"
#include "commands.hpp"

#include <signal.h>

#include <exception>

namespace navo_cli {

namespace {

// Set from a signal handler: a lock-free atomic is all a handler may touch.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
  stop_signal.store(signal);
}

}  // namespace

struct stop_signals::saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

stop_signals::stop_signals() : saved_(std::make_unique<saved>()) {
  // Cleared before the handlers go in, so a signal that arrives right after is not wiped.
  stop_signal.store(0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read returns, so the command looks at the flag soon.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, &saved_->interrupt);
  ::sigaction(SIGTERM, &action, &saved_->terminate);
}

stop_signals::~stop_signals() {
  ::sigaction(SIGINT, &saved_->interrupt, nullptr);
  ::sigaction(SIGTERM, &saved_->terminate, nullptr);
}

bool stop_signals::requested() noexcept {
  return stop_signal.load() != 0;
}

int stop_signals::exit_status() noexcept {
  const int signal = stop_signal.load();
  return signal == 0 ? 0 : 128 + signal;
}

void stop_signals::request(int signal) noexcept {
  stop_signal.store(signal);
}

background_threads::background_threads(error_handler on_error) : on_error_(std::move(on_error)) {}

background_threads::~background_threads() {
  stop_all();
}

background_threads::stop_flag background_threads::start(
    std::string what, std::function<void(const std::atomic<bool>& stop)> body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([stop, done, what = std::move(what), body = std::move(body), this] {
    try {
      // Runs on the new thread, as does on_error_, without mutex_ held; an exception leaving
      // on_error_ would end the process.
      body(*stop);
    } catch (const std::exception& e) {
      on_error_(what + ": " + without_library_prefix(e.what()));
    } catch (...) {
      on_error_(what + ": unknown failure");
    }
    done->store(true);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  reap_finished();
  threads_.push_back({std::move(thread), stop, std::move(done)});
  return stop;
}

void background_threads::stop_all() {
  std::vector<entry> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joining happens outside the lock, and a second call, such as the destructor's, finds the
    // list empty.
    threads.swap(threads_);
  }
  // Every flag is set before the first join, so the threads wind down side by side.
  for (auto& t : threads) t.stop->store(true);
  for (auto& t : threads) t.thread.join();
}

void background_threads::reap_finished() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      // done is the thread's last store, so this join hardly waits.
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace navo_cli
