#pragma once

// Hosts for the benchmarks that cross a network: network namespaces on one bridge, made and
// removed by the benchmark itself; nothing here touches the machine's own interfaces.

#include <unistd.h>

#include <string>
#include <vector>

#include "hosts.hpp"

namespace navo_bench {

// Hosts on one bridge: network namespaces, each joined to a bridge in a namespace of its
// own by a veth pair, host i at 10.<net>.0.<i+1>. The destructor removes them all.
class lab_network {
 public:
  lab_network(int hosts, int net) : net_(net) {
    const std::string id = std::to_string(::getpid());
    bridge_ = "navo-lab-" + id + "-br";
    if (navo_test::run_quietly("ip netns add " + bridge_) != 0) {
      error_ = "creating network namespaces is not permitted here";
      return;
    }
    made_.push_back(bridge_);
    const std::string br = "ip -n " + bridge_ + " ";
    if (navo_test::run_quietly(br + "link add lab type bridge") != 0 ||
        navo_test::run_quietly(br + "link set lab up") != 0) {
      error_ = "cannot make the bridge";
      return;
    }
    for (int i = 0; i < hosts; ++i) {
      const std::string ns = "navo-lab-" + id + "-" + std::to_string(i);
      const std::string dev = "nl" + id + "h" + std::to_string(i);
      if (navo_test::run_quietly("ip netns add " + ns) != 0) {
        error_ = "cannot make host " + std::to_string(i);
        return;
      }
      made_.push_back(ns);
      for (const std::string& step : {
               "ip link add " + dev + " netns " + ns + " type veth peer name p" +
                   std::to_string(i) + " netns " + bridge_,
               br + "link set p" + std::to_string(i) + " master lab",
               br + "link set p" + std::to_string(i) + " up",
               "ip -n " + ns + " addr add 10." + std::to_string(net) + ".0." +
                   std::to_string(i + 1) + "/24 dev " + dev,
               "ip -n " + ns + " link set lo up",
               "ip -n " + ns + " link set " + dev + " up",
               // Multicast discovery leaves by the default route.
               "ip -n " + ns + " route add default dev " + dev,
           }) {
        if (navo_test::run_quietly(step) != 0) {
          error_ = "failed: " + step;
          return;
        }
      }
      hosts_.push_back(ns);
    }
    ready_ = true;
  }
  ~lab_network() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      navo_test::run_quietly("ip netns del " + *it);
  }
  lab_network(const lab_network&) = delete;
  lab_network& operator=(const lab_network&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // Returns host i's namespace and address.
  const std::string& name(int host) const { return hosts_[static_cast<std::size_t>(host)]; }
  std::string address(int host) const {
    return "10." + std::to_string(net_) + ".0." + std::to_string(host + 1);
  }
  // Returns the command that runs command on host i, navo in network scope there.
  std::vector<std::string> in(int host, std::vector<std::string> command) const {
    std::vector<std::string> all = {
        "ip", "netns", "exec", hosts_[static_cast<std::size_t>(host)], "env", "NAVO_SCOPE=network"};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }

 private:
  int net_;
  std::string bridge_, error_;
  std::vector<std::string> made_, hosts_;
  bool ready_ = false;
};

}  // namespace navo_bench
