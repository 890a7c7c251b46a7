#include "hosts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace navo_test {

child_process::child_process(const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

child_process::~child_process() {
  close_stdin();
  if (pid_ > 0 && !finish(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    finish(std::chrono::seconds(5));
  }
  if (stdout_ >= 0) ::close(stdout_);
}

std::optional<std::string> child_process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{stdout_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::vector<std::string> child_process::lines(std::chrono::milliseconds timeout) {
  std::vector<std::string> result;
  while (auto line = read_line(timeout)) result.push_back(*line);
  return result;
}

void child_process::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void child_process::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int child_process::exit_status() {
  finish(std::chrono::seconds(30));
  return status_;
}

bool child_process::finish(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

host_pair::host_pair(const std::string& tag, int net) {
  const std::string id = std::to_string(::getpid());
  a_ = "navo-" + tag + "-" + id + "-a";
  b_ = "navo-" + tag + "-" + id + "-b";
  veth_a_ = "nv" + tag + "a" + id;
  veth_b_ = "nv" + tag + "b" + id;
  prefix_ = "10." + std::to_string(net) + ".0.";
  if (run_quietly("ip netns add " + a_) != 0) {
    error_ = "creating network namespaces is not permitted here";
    return;
  }
  created_a_ = true;
  if (run_quietly("ip netns add " + b_) != 0) {
    error_ = "cannot create a second namespace";
    return;
  }
  created_b_ = true;
  for (const std::string& step : {
           "ip link add " + veth_a_ + " netns " + a_ + " type veth peer name " + veth_b_ +
               " netns " + b_,
           "ip -n " + a_ + " addr add " + address_a() + "/24 dev " + veth_a_,
           "ip -n " + b_ + " addr add " + address_b() + "/24 dev " + veth_b_,
           "ip -n " + a_ + " link set lo up",
           "ip -n " + b_ + " link set lo up",
           "ip -n " + a_ + " link set " + veth_a_ + " up",
           "ip -n " + b_ + " link set " + veth_b_ + " up",
       }) {
    if (run_quietly(step) != 0) {
      error_ = "failed: " + step;
      return;
    }
  }
  ready_ = true;
}

host_pair::~host_pair() {
  if (created_a_) run_quietly("ip netns del " + a_);
  if (created_b_) run_quietly("ip netns del " + b_);
}

bool host_pair::cut_link(bool cut) {
  // A table of this namespace's own; deleting the namespace deletes it too.
  const std::string nft = "ip netns exec " + a_ + " nft ";
  if (!cut) return run_quietly(nft + "delete table inet navo_cut") == 0;
  return run_quietly(nft + "add table inet navo_cut") == 0 &&
         run_quietly(nft + "'add chain inet navo_cut in { type filter hook input priority 0; "
                           "policy accept; }'") == 0 &&
         run_quietly(nft + "'add chain inet navo_cut out { type filter hook output priority 0; "
                           "policy accept; }'") == 0 &&
         run_quietly(nft + "add rule inet navo_cut in iifname " + veth_a_ + " drop") == 0 &&
         run_quietly(nft + "add rule inet navo_cut out oifname " + veth_a_ + " drop") == 0;
}

}  // namespace navo_test
