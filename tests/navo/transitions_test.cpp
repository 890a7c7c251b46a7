// The library at the edges of a run: a child forked after the parent used it, outlets ended
// by a signal, and timeouts that ask for no wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "navo/navo.hpp"
#include "support.hpp"

namespace {

using navo_test::find_one;
using navo_test::unique_name;
using navo_test::wait_until;

// Waits for a child process; kills it when it has not ended within a minute. Returns its
// wait status.
int reap(pid_t child) {
  int status = 0;
  const bool ended = wait_until(
      [&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return status;
}

// One sample through a new outlet and inlet of this process; returns what failed, or "".
std::string round_trip(const std::string& name, float value) {
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  if (!outlet.wait_for_consumers(10.0)) return "no consumer came";
  outlet.push_sample(std::vector<float>{value});
  std::vector<float> got;
  if (inlet.pull_sample(got, 10.0) == 0.0) return "no sample came";
  if (got != std::vector<float>{value}) return "another sample came";
  return "";
}

TEST(fork, a_child_forked_after_use_gets_a_library_of_its_own_and_the_parent_goes_on) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child that starts threads after a multi-threaded fork.
  GTEST_SKIP() << "a forked child cannot start threads under ThreadSanitizer";
#endif
  const std::string name = unique_name("parent");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  ASSERT_TRUE(outlet.wait_for_consumers(10.0));
  outlet.push_sample(std::vector<float>{1.f});
  std::vector<float> got;
  ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);
  // A second pair the child destroys, to show that leaves the parent's threads alone.
  auto extra_outlet = std::make_unique<navo::stream_outlet>(
      navo::stream_info(unique_name("inherited"), "Test"));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("child " + std::to_string(round));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      std::string failure;
      try {
        try {
          outlet.push_sample(std::vector<float>{2.f});
          failure = "the parent's outlet pushed in the child";
        } catch (const navo::error& e) {
          if (std::string(e.what()).find("before this process forked") == std::string::npos) {
            failure = std::string("unexpected message: ") + e.what();
          }
        }
        extra_outlet.reset();
        if (failure.empty()) failure = round_trip(unique_name("child"), 3.f);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      (void)!::write(report[1], failure.data(), failure.size());
      ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(report[1]);
    const int status = reap(child);
    std::string failure;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, n);
    ::close(report[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << failure;
  }

  outlet.push_sample(std::vector<float>{4.f});
  ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);
  EXPECT_EQ(got, std::vector<float>{4.f});
  EXPECT_EQ(round_trip(unique_name("after"), 5.f), "");
}

// A folder of its own for a test's temporary files, removed at the end.
struct private_tmpdir {
  private_tmpdir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") +
                          "/sockets-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~private_tmpdir() { std::filesystem::remove_all(path); }
  std::size_t socket_dirs() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      n += entry.path().filename().string().rfind("navo-", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  std::string path;
};

// A producer process with its temporary folder at tmpdir; returns its pid once it publishes.
pid_t start_producer(const std::string& tmpdir, const std::string& name) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::execl(NAVO_TEST_PRODUCER, NAVO_TEST_PRODUCER, name.c_str(), "", "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* from_child = ::fdopen(out[0], "r");
  char line[256] = {};
  const bool started = std::fgets(line, sizeof line, from_child) != nullptr;
  std::fclose(from_child);
  if (!started) throw std::runtime_error("the producer did not start");
  return pid;
}

void kill_producer(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(local_sockets, the_next_outlet_removes_what_killed_outlets_left_and_nothing_in_use) {
  const private_tmpdir tmp;
  // Each process's first outlet sweeps, so every producer starts before any is killed.
  std::vector<pid_t> killed;
  for (int i = 0; i < 3; ++i) killed.push_back(start_producer(tmp.path, unique_name("killed")));
  const std::string live_name = unique_name("live");
  const pid_t live = start_producer(tmp.path, live_name);
  const pid_t stopped = start_producer(tmp.path, unique_name("stopped"));
  ::kill(stopped, SIGSTOP);  // still listening, though it answers nothing
  for (const pid_t pid : killed) kill_producer(pid);
  ASSERT_EQ(tmp.socket_dirs(), 5u) << "a killed outlet leaves its folder";
  // Not an outlet's: a folder with a file in it, and one just made that has no socket yet.
  std::filesystem::create_directory(tmp.path + "/navo-notour");
  std::ofstream(tmp.path + "/navo-notour/data") << "kept";
  std::filesystem::create_directory(tmp.path + "/navo-young1");
  // Left by an earlier release, without an owner file: a socket nobody listens on any more.
  std::filesystem::create_directory(tmp.path + "/navo-legacy");
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = tmp.path + "/navo-legacy/data";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  // The next process's first outlet sweeps: the killed ones' folders go, its own comes.
  const pid_t next = start_producer(tmp.path, unique_name("next"));
  EXPECT_EQ(tmp.socket_dirs(), 8u - 4u + 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/navo-legacy"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path + "/navo-notour/data"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path + "/navo-young1"));
  // The live producer still serves consumers on its local sockets.
  navo::stream_inlet inlet(find_one(live_name));
  std::vector<float> got;
  EXPECT_NE(inlet.pull_sample(got, 10.0), 0.0);
  for (const pid_t pid : {live, stopped, next}) {
    ::kill(pid, SIGCONT);
    kill_producer(pid);
  }
}

// A producer in a process of its own under a low descriptor limit, pushing until its
// standard input closes.
class limited_producer {
 public:
  limited_producer(const std::string& name, int limit) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string l = std::to_string(limit);
      ::execl(NAVO_DESCRIPTOR_LIMIT, NAVO_DESCRIPTOR_LIMIT, "produce", name.c_str(), l.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    if (read_line() != "ready\n") throw std::runtime_error("the producer did not start");
  }
  ~limited_producer() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(from_);
  }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Closes its standard input; returns its last line and wait status.
  std::pair<std::string, int> finish() {
    ::close(to_);
    to_ = -1;
    const std::string line = read_line();
    const int status = reap(pid_);
    pid_ = -1;
    return {line, status};
  }

 private:
  std::string read_line() {
    char line[256] = {};
    return std::fgets(line, sizeof line, from_) != nullptr ? line : "";
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

TEST(descriptors, a_producer_survives_consumers_that_exhaust_its_descriptors) {
  // Low limits leave the producer tcp only; higher ones let it offer local sockets, which it
  // hides from new consumers once its descriptors run short. Local consumers once aborted it
  // ("Too many open files (src/ipc_listener.cpp:325)").
  for (const int limit : {100, 200, 300}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const std::string name = unique_name("exhausted");
    limited_producer producer(name, limit);
    const navo::stream_info found = find_one(name);
    {
      // Each consumer takes two of the producer's descriptors: more than it has.
      std::vector<std::unique_ptr<navo::stream_inlet>> consumers;
      for (int i = 0; i < limit / 2 + 16; ++i) {
        consumers.push_back(std::make_unique<navo::stream_inlet>(found));
        try {
          consumers.back()->open_stream(0.2);
        } catch (const navo::timeout_error&) {
          // The producer had no descriptor left for it: expected.
        }
      }
      ASSERT_TRUE(producer.running());
    }
    // With the consumers gone, the producer serves a new one.
    navo::stream_inlet inlet(found);
    std::vector<float> got;
    EXPECT_TRUE(wait_until([&] { return inlet.pull_sample(got, 0.1) != 0.0; },
                           std::chrono::seconds(30)));
    const auto [line, status] = producer.finish();
    EXPECT_EQ(line, "alive\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST(descriptors, one_outlet_and_64_inlets_in_one_process_never_abort_at_low_limits) {
  for (const int limit : {64, 80, 100, 128, 160, 200, 250, 300}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const std::string command = std::string(NAVO_DESCRIPTOR_LIMIT) + " inlets " +
                                unique_name("crowd") + " " + std::to_string(limit) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << "the process died: " << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_TRUE(output.find("alive") != std::string::npos ||
                output.find("threw") != std::string::npos)
        << output;
  }
}

TEST(timeouts, nan_and_negative_timeouts_do_not_wait) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string name = unique_name("nowait");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  for (const double timeout : {nan, -1.0, -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    // Each of these waited for ever on NaN; a wait that ignores the rule hangs the test.
    std::vector<float> got;
    EXPECT_EQ(inlet.pull_sample(got, timeout), 0.0);
    EXPECT_FALSE(outlet.wait_for_consumers(timeout, 2));
    (void)navo::find_streams("name", unique_name("nobody"), 1, timeout);
    (void)navo::find_streams(timeout);
    EXPECT_NO_THROW(inlet.open_stream(timeout));  // already open: no wait needed
  }
  EXPECT_EQ(navo::wait_limit(nan), 0.0);
  EXPECT_EQ(navo::wait_limit(std::numeric_limits<double>::infinity()), navo::forever);
  EXPECT_EQ(navo::wait_limit(2.5), 2.5);
}

}  // namespace
