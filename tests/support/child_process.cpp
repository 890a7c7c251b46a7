/*
 * Starts a program with posix_spawnp, reads its captured output on a separate thread and turns its
 * end into an exit code or a signal. The constructor sets up the pipes and starts the collector
 * thread, which appends to the output buffers; the reading methods take from those buffers under
 * mutex_ and sleep on changed_ until the collector reports more. Once the program is reaped, pid_
 * is -1, and later calls neither signal it nor wait for it again.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace navo_test {

namespace {

using clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// This process's environment with each NAME=VALUE of changes in place of a setting of that
// name.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string setting = *e;
    // The name keeps its '=', so a change PATH=/x replaces PATH=/bin but leaves PATHEXT=y alone.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || change.rfind(name, 0) == 0;
    if (!replaced) env.push_back(setting);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

}  // namespace

child_options with_env(std::vector<std::string> env) {
  child_options options;
  options.env = std::move(env);
  return options;
}

child_options until_stdin_closes() {
  child_options options;
  options.stdin_pipe = true;
  options.err = output::inherit;
  return options;
}

child_process::child_process(const std::vector<std::string>& args, child_options options) {
  if (args.empty()) throw std::runtime_error("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Every descriptor made here is close-on-exec; the child gets its ends through dup2.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // A constructor that throws never gets its destructor run, so what was opened so far is released
  // here; close_fd skips ends still at -1.
  const auto fail = [&](const std::string& why) {
    posix_spawn_file_actions_destroy(&actions);
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    throw std::runtime_error("cannot start " + args[0] + ": " + why);
  };
  if (options.stdin_pipe) {
    if (::pipe2(in, O_CLOEXEC) != 0) fail(std::strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    const std::string from = options.stdin_file.empty() ? "/dev/null" : options.stdin_file;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, from.c_str(), O_RDONLY, 0);
  }
  // Only capture fills ends. Inherit adds no action, so the child keeps this process's descriptor;
  // for inherit and discard the parent's end stays -1, which later marks the stream as not open.
  const auto direct = [&](output mode, int(&ends)[2], int fd) {
    if (mode == output::capture) {
      if (::pipe2(ends, O_CLOEXEC) != 0) fail(std::strerror(errno));
      posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
    } else if (mode == output::discard) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
  };
  direct(options.out, out, STDOUT_FILENO);
  direct(options.err, err, STDERR_FILENO);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail(std::strerror(errno));

  bool own_tmp = true;
  for (const auto& e : options.env) own_tmp = own_tmp && e.rfind("TMPDIR=", 0) != 0;
  if (own_tmp) {
    tmp_.emplace("navo-child");
    options.env.push_back("TMPDIR=" + tmp_->path());
  }
  // The pointer arrays below point into args and env, so both must stay unchanged until the spawn
  // call returns.
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number instead of setting errno. The wake pipe is closed by
  // hand because fail covers only the three standard streams.
  if (rc != 0) {
    pid_ = -1;
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    fail(std::strerror(rc));
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end itself, the
  // collector would never see the output end.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  stdin_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  out_open_ = out_fd_ >= 0;
  err_open_ = err_fd_ >= 0;
  if (out_open_ || err_open_) collector_ = std::thread([this] { collect(); });
}

child_process::~child_process() {
  // A program told to end by its stdin closing gets a moment to do so.
  if (stdin_ >= 0) {
    close_stdin();
    reap(std::chrono::seconds(5));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  // A program's own children may hold its output open: the collector stops regardless.
  if (collector_.joinable()) {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    // Join before closing: the collector still polls and reads these descriptors, and a closed
    // number could be taken by another file.
    collector_.join();
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
  tmp_.reset();
}

void child_process::collect() {
  for (;;) {
    // poll ignores a negative descriptor, so a stream that ended or was not captured has no
    // effect. Slot 0 is the wake pipe, which ends the loop even when output is still pending.
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!out_open_ && !err_open_) return;
      if (out_open_) fds[1].fd = out_fd_;
      if (err_open_) fds[2].fd = err_fd_;
    }
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[16384];
      // Read outside the lock, so that readers are not held up. A hang-up also sets revents; read
      // then gives what is left in the pipe before it returns 0 for the end.
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got > 0) {
        (i == 1 ? out_ : err_).append(chunk, static_cast<std::size_t>(got));
      } else {
        (i == 1 ? out_open_ : err_open_) = false;
      }
      changed_.notify_all();
    }
  }
}

std::optional<std::string> child_process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // With out_ at "ab\ncd" and read_ at 0, the newline is at 2: this returns "ab" and moves read_
    // to 3. "cd" is returned only once the output has ended.
    const auto end = out_.find('\n', read_);
    if (end != std::string::npos) {
      std::string line = out_.substr(read_, end - read_);
      read_ = end + 1;
      return line;
    }
    if (!out_open_) {
      if (read_ == out_.size()) return std::nullopt;
      std::string line = out_.substr(read_);
      read_ = out_.size();
      return line;
    }
    // A newline or the end may arrive just as the time runs out, so both are checked again before
    // giving up. Text without a newline stays unread for a later call.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        out_.find('\n', read_) == std::string::npos && out_open_) {
      return std::nullopt;
    }
  }
}

// The timeout starts anew for each line, so a program that keeps printing can hold this for longer
// than one timeout.
std::vector<std::string> child_process::lines(std::chrono::milliseconds timeout) {
  std::vector<std::string> result;
  while (auto line = read_line(timeout)) result.push_back(*line);
  return result;
}

std::string child_process::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string child_process::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::string child_process::rest_of_out() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !out_open_; });
  std::string rest = out_.substr(read_);
  read_ = out_.size();
  return rest;
}

void child_process::close_stdin() {
  close_fd(stdin_);
}

void child_process::signal(int number) {
  // The check matters: kill with -1 would signal every process this one may signal.
  if (pid_ > 0) ::kill(pid_, number);
}

bool child_process::reap(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // Tried before the deadline test, so a zero timeout still polls once. Exit status 3 gives
    // code_ 3 and signal_ 0; SIGKILL gives code_ -1 and signal_ 9. Clearing pid_ keeps later calls
    // off an id the system may reuse.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      code_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
      pid_ = -1;
      return true;
    }
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool child_process::output_ended(clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return !out_open_ && !err_open_; });
}

std::optional<int> child_process::wait(std::chrono::milliseconds timeout) {
  if (!reap(timeout)) return std::nullopt;
  // Its output is complete once the pipes end; a child of its own that keeps them open
  // delays this by a few seconds at most.
  output_ended(clock::now() + std::chrono::seconds(5));
  return code_;
}

int child_process::stop(int number, std::chrono::milliseconds grace) {
  signal(number);
  // The -1 that wait returns for a signalled end still counts as a value here, so SIGKILL follows
  // only when the program outlived grace.
  if (!wait(grace)) {
    signal(SIGKILL);
    wait(std::chrono::seconds(30));
  }
  return signal_ != 0 ? signal_ : -1;
}

run_result run_program(const std::vector<std::string>& args, child_options options,
                       std::chrono::milliseconds timeout) {
  child_process child(args, std::move(options));
  const std::optional<int> code = child.wait(timeout);
  // After a timeout, stop reaps the killed program and waits for its output, so the result holds
  // what it wrote until then, with status -1.
  if (!code) {
    ADD_FAILURE() << args[0] << " still ran after " << timeout.count() << " ms; killed";
    child.stop(SIGKILL);
  }
  return {code.value_or(-1), child.out(), child.err()};
}

int run_quietly(const std::string& command) {
  child_options quiet;
  quiet.out = output::discard;
  quiet.err = output::discard;
  return run_program({"sh", "-c", command}, quiet).status;
}

}  // namespace navo_test
