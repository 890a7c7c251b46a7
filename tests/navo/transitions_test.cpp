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

#include "child_process.hpp"
#include "navo/navo.hpp"
#include "support.hpp"

namespace {

using navo_test::child_process;
using navo_test::find_one;
using navo_test::round_trip;
using navo_test::unique_name;
using navo_test::wait_until;

// Waits for a child process; kills it when it has not ended within a minute. Returns its
// wait status.
int reap(pid_t child) {
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::seconds(60));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return status;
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
  auto extra_outlet =
      std::make_unique<navo::stream_outlet>(navo::stream_info(unique_name("inherited"), "Test"));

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

// Returns how many outlets' socket folders (navo-*) the folder holds.
std::size_t socket_dirs(const std::string& folder) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    n += entry.path().filename().string().rfind("navo-", 0) == 0 ? 1 : 0;
  }
  return n;
}

// A producer process with its temporary folder at tmpdir, once it publishes.
std::unique_ptr<child_process> start_producer(const std::string& tmpdir, const std::string& name) {
  auto producer =
      std::make_unique<child_process>(std::vector<std::string>{NAVO_TEST_PRODUCER, name, "", "1"},
                                      navo_test::with_env({"TMPDIR=" + tmpdir}));
  if (!producer->read_line(std::chrono::seconds(30)))
    throw std::runtime_error("the producer did not start");
  return producer;
}

TEST(local_sockets, the_next_outlet_removes_what_killed_outlets_left_and_nothing_in_use) {
  const navo_test::temp_dir tmp("sockets");
  // Each process's first outlet sweeps, so every producer starts before any is killed.
  std::vector<std::unique_ptr<child_process>> killed;
  for (int i = 0; i < 3; ++i) killed.push_back(start_producer(tmp.path(), unique_name("killed")));
  const std::string live_name = unique_name("live");
  const auto live = start_producer(tmp.path(), live_name);
  const auto stopped = start_producer(tmp.path(), unique_name("stopped"));
  stopped->signal(SIGSTOP);  // still listening, though it answers nothing
  for (const auto& producer : killed) producer->stop(SIGKILL);
  ASSERT_EQ(socket_dirs(tmp.path()), 5u) << "a killed outlet leaves its folder";
  // Not an outlet's: a folder with a file in it, and one just made that has no socket yet.
  std::filesystem::create_directory(tmp.path() + "/navo-notour");
  std::ofstream(tmp.path() + "/navo-notour/data") << "kept";
  std::filesystem::create_directory(tmp.path() + "/navo-young1");
  // Left by an earlier release, without an owner file: a socket nobody listens on any more.
  std::filesystem::create_directory(tmp.path() + "/navo-legacy");
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = tmp.path() + "/navo-legacy/data";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  // The next process's first outlet sweeps: the killed ones' folders go, its own comes.
  const auto next = start_producer(tmp.path(), unique_name("next"));
  EXPECT_EQ(socket_dirs(tmp.path()), 8u - 4u + 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/navo-legacy"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/navo-notour/data"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/navo-young1"));
  // The live producer still serves consumers on its local sockets.
  navo::stream_inlet inlet(find_one(live_name));
  std::vector<float> got;
  EXPECT_NE(inlet.pull_sample(got, 10.0), 0.0);
  stopped->signal(SIGCONT);
}

// A producer in a process of its own under a low descriptor limit, pushing until its
// standard input closes.
class limited_producer {
 public:
  limited_producer(const std::string& name, int limit)
      : child_({NAVO_DESCRIPTOR_LIMIT, "produce", name, std::to_string(limit)},
               navo_test::until_stdin_closes()) {
    if (child_.read_line(std::chrono::seconds(30)) != "ready") {
      throw std::runtime_error("the producer did not start");
    }
  }
  bool running() { return !child_.wait(std::chrono::milliseconds(0)); }
  // Closes its standard input; returns its last line and exit status.
  std::pair<std::string, std::optional<int>> finish() {
    child_.close_stdin();
    const std::string line = child_.read_line(std::chrono::seconds(60)).value_or("");
    return {line, child_.wait(std::chrono::seconds(60))};
  }

 private:
  child_process child_;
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
    EXPECT_TRUE(
        wait_until([&] { return inlet.pull_sample(got, 0.1) != 0.0; }, std::chrono::seconds(30)));
    const auto [line, status] = producer.finish();
    EXPECT_EQ(line, "alive");
    EXPECT_EQ(status, 0);
  }
}

TEST(descriptors, one_outlet_and_64_inlets_in_one_process_never_abort_at_low_limits) {
  for (const int limit : {64, 80, 100, 128, 160, 200, 250, 300}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const navo_test::run_result run = navo_test::run_program(
        {NAVO_DESCRIPTOR_LIMIT, "inlets", unique_name("crowd"), std::to_string(limit)});
    const std::string output = run.out + run.err;
    ASSERT_NE(run.status, -1) << "the process died: " << output;
    EXPECT_EQ(run.status, 0) << output;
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
