#pragma once

// The viewer's background threads (discovery, one puller per watched stream), kept in one
// place so the server can stop and join them all before it takes its event loop down.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace navo_cli {

// Receives the message of an exception a background thread caught at its boundary.
using error_handler = std::function<void(const std::string& what)>;

class background_threads {
 public:
  using stop_flag = std::shared_ptr<std::atomic<bool>>;

  explicit background_threads(error_handler on_error);
  background_threads(const background_threads&) = delete;
  background_threads& operator=(const background_threads&) = delete;
  ~background_threads();  // stop_all()

  // Runs body on a thread of its own and returns the flag that asks it to stop; body must
  // return soon after the flag is set. An exception leaving body goes to the error handler,
  // prefixed by what ("discovery: ...").
  stop_flag start(std::string what, std::function<void(const std::atomic<bool>& stop)> body);

  // Asks every thread to stop and waits for them.
  void stop_all();

 private:
  struct entry {
    std::thread thread;
    stop_flag stop;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished();  // joins the threads that have returned; call with mutex_ held

  error_handler on_error_;
  std::mutex mutex_;
  std::vector<entry> threads_;
};

}  // namespace navo_cli
