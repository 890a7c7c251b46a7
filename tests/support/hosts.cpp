/*
 * Builds a small network out of namespaces by running ip commands, and can delay, measure or cut
 * the link in it. The constructor makes the namespaces, then the devices, then the delaying
 * processes, and stops at the first failure with the reason in error_; ready_ is set only after
 * the last step. Flags record which namespaces exist, so the destructor can undo a partly built
 * pair as well as a complete one.
 */
#include "hosts.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace navo_test {

// The process id in each name keeps test processes that run at once apart; pairs alive together in
// one process need different tags. Tag "lat" in process 4321 gives the device nvlata4321. Linux
// allows 15 characters for a device name, so the tag must stay short.
host_pair::host_pair(const std::string& tag, int net, std::optional<link_delay> delay) {
  const std::string id = std::to_string(::getpid());
  a_ = "navo-" + tag + "-" + id + "-a";
  b_ = "navo-" + tag + "-" + id + "-b";
  wire_ = "navo-" + tag + "-" + id + "-w";
  veth_a_ = "nv" + tag + "a" + id;
  veth_b_ = "nv" + tag + "b" + id;
  prefix_ = "10." + std::to_string(net) + ".0.";
  if (run_quietly("ip netns add " + a_) != 0) {
    error_ = "creating network namespaces is not permitted here";
    return;
  }
  // Set as soon as the namespace exists: the early returns below still leave a constructed object,
  // whose destructor deletes what is flagged.
  created_a_ = true;
  if (run_quietly("ip netns add " + b_) != 0) {
    error_ = "cannot create a second namespace";
    return;
  }
  created_b_ = true;
  std::vector<std::string> steps;
  if (delay) {
    if (run_quietly("ip netns add " + wire_) != 0) {
      error_ = "cannot create the wire's namespace";
      return;
    }
    created_wire_ = true;
    // The wire's own devices live only in its namespace, so their names can be fixed.
    const std::string w = "ip -n " + wire_ + " ";
    // Each device must exist before it can join a bridge. A frame from host a passes veth_a_,
    // to_a, side_a and far, then the filter and the hub, then near, side_b, to_b and veth_b_.
    steps = {
        "ip link add " + veth_a_ + " netns " + a_ + " type veth peer name to_a netns " + wire_,
        "ip link add " + veth_b_ + " netns " + b_ + " type veth peer name to_b netns " + wire_,
        w + "link set lo up",
        w + "link add side_a type bridge",
        w + "link add side_b type bridge",
        w + "tuntap add dev far mode tap",
        w + "tuntap add dev near mode tap",
        w + "link set to_a master side_a",
        w + "link set far master side_a",
        w + "link set to_b master side_b",
        w + "link set near master side_b",
    };
    for (const char* device : {"to_a", "to_b", "far", "near", "side_a", "side_b"}) {
      steps.push_back(w + "link set " + device + " up");
    }
  } else {
    steps = {"ip link add " + veth_a_ + " netns " + a_ + " type veth peer name " + veth_b_ +
             " netns " + b_};
  }
  // Needed with and without a delay, and queued after the link steps because the addresses go on
  // devices those create.
  for (const std::string& step : {
           "ip -n " + a_ + " addr add " + address_a() + "/24 dev " + veth_a_,
           "ip -n " + b_ + " addr add " + address_b() + "/24 dev " + veth_b_,
           "ip -n " + a_ + " link set lo up",
           "ip -n " + b_ + " link set lo up",
           "ip -n " + a_ + " link set " + veth_a_ + " up",
           "ip -n " + b_ + " link set " + veth_b_ + " up",
       }) {
    steps.push_back(step);
  }
  for (const std::string& step : steps) {
    if (run_quietly(step) != 0) {
      error_ = "failed: " + step;
      return;
    }
  }
  // Comes last because the switch and the filter attach to the tap devices made above, and the
  // closing ping needs the addresses. make_wire sets error_ itself.
  if (delay && !make_wire(*delay)) return;
  ready_ = true;
}

bool host_pair::make_wire(const link_delay& delay) {
  if (run_quietly("command -v vde_switch") != 0 || run_quietly("command -v wirefilter") != 0) {
    error_ = "vde_switch and wirefilter are not installed";
    return false;
  }
  if (run_quietly("command -v ping") != 0) {
    error_ = "ping is not installed";
    return false;
  }
  dir_.emplace("navo-wire");
  const std::string dir = dir_->path();
  const std::string pid_file = dir + "/switch.pid";
  // With --daemon the command returns while the switch runs on in the background, so its id has to
  // come from the pid file.
  const run_result switch_run =
      run_program({"ip", "netns", "exec", wire_, "vde_switch", "--daemon", "--hub", "--tap", "near",
                   "--sock", dir + "/switch", "--pidfile", pid_file});
  if (switch_run.status != 0) {
    error_ = "vde_switch did not start: " + switch_run.err;
    return false;
  }
  // Ready once it wrote its id and made the socket that plugs connect to.
  const bool started = wait_until([&] {
    std::ifstream file(pid_file);
    // The file is opened anew on each try, as it may still be absent or empty. Only a positive id
    // is accepted, since kill treats 0 and negative numbers as groups of processes.
    return static_cast<bool>(file >> switch_pid_) && switch_pid_ > 0 &&
           std::filesystem::exists(dir + "/switch/ctl");
  });
  if (!started) {
    switch_pid_ = -1;
    error_ = "vde_switch did not get ready";
    return false;
  }
  // The filter reads commands from its stdin and ends when it closes, so it gets a pipe
  // that stays open for as long as the pair lives.
  child_options filter_options;
  filter_options.stdin_pipe = true;
  // A delay of 5 with a jitter of 2 is passed as "5+2U".
  filter_ = std::make_unique<child_process>(
      std::vector<std::string>{
          "ip", "netns", "exec", wire_, "wirefilter", "-v", dir + "/switch:tap://far", "-d",
          std::to_string(delay.millis) + "+" + std::to_string(delay.jitter_millis) + "U"},
      filter_options);
  // A first answer through the filter shows that the link works, and leaves the
  // addresses resolved so that the first measured trips are not held up by that.
  if (!wait_until([&] {
        return run_quietly("ip netns exec " + a_ + " ping -c 1 -W 1 " + address_b()) == 0;
      })) {
    error_ = "no ping was answered through the delayed link";
    return false;
  }
  return true;
}

void host_pair::stop_wire() {
  if (filter_) {
    filter_->signal(SIGTERM);
    filter_.reset();
  }
  // This runs before dir_ is reset, so the switch is given time to end before its folder is
  // removed.
  if (switch_pid_ > 0 && ::kill(switch_pid_, SIGTERM) == 0) {
    // Not our child once it daemonized: wait for its id to go.
    wait_until([&] { return ::kill(switch_pid_, 0) != 0; });
  }
  switch_pid_ = -1;
  dir_.reset();
}

host_pair::~host_pair() {
  // Comes first because a namespace whose name is deleted lives on while a process still runs in
  // it.
  stop_wire();
  if (created_a_) run_quietly("ip netns del " + a_);
  if (created_b_) run_quietly("ip netns del " + b_);
  if (created_wire_) run_quietly("ip netns del " + wire_);
}

std::optional<std::chrono::microseconds> host_pair::shortest_round_trip(int count) const {
  const std::string text = run_program({"ip", "netns", "exec", a_, "ping", "-n", "-q", "-i", "0.05",
                                        "-W", "2", "-c", std::to_string(count), address_b()})
                               .out;
  // "rtt min/avg/max/mdev = 6.406/9.2/12.5/1.8 ms"
  const auto equals = text.find("= ", text.find("rtt min/"));
  if (text.find("rtt min/") == std::string::npos || equals == std::string::npos) {
    return std::nullopt;
  }
  // strtod stops at the first slash, so "= 6.25/9.2/12.5/1.8 ms" gives 6.25, the minimum, and 6250
  // microseconds.
  const double millis = std::strtod(text.c_str() + equals + 2, nullptr);
  return std::chrono::microseconds(static_cast<long long>(millis * 1000.0));
}

bool host_pair::cut_link(bool cut) {
  // A table of this namespace's own; deleting the namespace deletes it too.
  const std::string nft = "ip netns exec " + a_ + " nft ";
  if (!cut) return run_quietly(nft + "delete table inet navo_cut") == 0;
  // The table must exist before its chains, and the chains before their rules. Single quotes keep
  // the shell from ending the command at the semicolons. Both chains accept by default, so only
  // traffic on veth_a_ is dropped and loopback still works.
  return run_quietly(nft + "add table inet navo_cut") == 0 &&
         run_quietly(nft +
                     "'add chain inet navo_cut in { type filter hook input priority 0; "
                     "policy accept; }'") == 0 &&
         run_quietly(nft +
                     "'add chain inet navo_cut out { type filter hook output priority 0; "
                     "policy accept; }'") == 0 &&
         run_quietly(nft + "add rule inet navo_cut in iifname " + veth_a_ + " drop") == 0 &&
         run_quietly(nft + "add rule inet navo_cut out oifname " + veth_a_ + " drop") == 0;
}

}  // namespace navo_test
