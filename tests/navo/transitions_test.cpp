// The library at the edges of a run: a child forked after the parent used it, outlets ended
// by a signal, and timeouts that ask for no wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

  // The next process's first outlet sweeps: the killed ones' folders go, its own comes.
  const pid_t next = start_producer(tmp.path, unique_name("next"));
  EXPECT_EQ(tmp.socket_dirs(), 7u - 3u + 1u);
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
