#pragma once

// What the long-running commands share: the viewer's background threads (discovery, one
// puller per watched stream), kept in one place so the server can stop and join them all
// before it takes its event loop down; and how Ctrl-C and SIGTERM end a command.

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

// Ctrl-C (SIGINT) and SIGTERM for every command that runs until stopped (echo, hz, view,
// record, play, ...). While a stop_signals lives, either signal only sets a flag: the command
// notices it between two lines, finishes the line it is on, and returns exit_status(), 130
// after SIGINT and 143 after SIGTERM, as a shell reports a process those signals ended.
// A command whose loop blocks elsewhere (an event loop with signal handling of its own)
// reports the signal through request() instead.
class stop_signals {
 public:
  // Clears the flag and installs the handlers; the destructor puts the earlier ones back.
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  // Returns true once SIGINT or SIGTERM came.
  static bool requested() noexcept;
  // Returns 128 + the signal that came (130, 143), or 0 when none did.
  static int exit_status() noexcept;
  // Records that signal came, as the handlers do.
  static void request(int signal) noexcept;

 private:
  struct saved;
  std::unique_ptr<saved> saved_;
};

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
