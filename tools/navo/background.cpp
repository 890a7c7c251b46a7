#include "background.hpp"

#include <exception>

namespace navo_cli {

background_threads::background_threads(error_handler on_error) : on_error_(std::move(on_error)) {}

background_threads::~background_threads() { stop_all(); }

background_threads::stop_flag background_threads::start(
    std::string what, std::function<void(const std::atomic<bool>& stop)> body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([stop, done, what = std::move(what), body = std::move(body), this] {
    try {
      body(*stop);
    } catch (const std::exception& e) {
      on_error_(what + ": " + e.what());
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
    threads.swap(threads_);
  }
  for (auto& t : threads) t.stop->store(true);
  for (auto& t : threads) t.thread.join();
}

void background_threads::reap_finished() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace navo_cli
