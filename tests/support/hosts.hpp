#pragma once

// Network namespaces that stand for other hosts.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support.hpp"

namespace navo_test {

// A delay added to each direction of a link, each packet's drawn uniformly from
// millis +- jitter_millis.
struct link_delay {
  int millis;
  int jitter_millis;

  // The shortest trip there and back that the filter lets through. It counts in whole
  // milliseconds from the one a frame came in, so a frame can leave up to a millisecond
  // before its draw: 1,000 pings at 5 +- 2 ms came back in 5.25 ms at the least with the
  // machine's cores all busy, against 6.27 ms when idle.
  std::chrono::microseconds least_round_trip() const {
    return std::chrono::milliseconds(2 * (millis - jitter_millis - 1));
  }
};

// Two network namespaces, a and b, joined by a veth pair: host a at 10.<net>.0.1, host b at
// 10.<net>.0.2. Nothing here touches the interfaces of the machine itself; the destructor
// removes both namespaces and whatever runs in them.
//
// With a delay, the link passes through a third namespace, the wire: host a's end sits on a
// bridge with tap device "far", host b's on a bridge with tap device "near". A hub switch
// serves "near", and a filter process between the hub and "far" holds every frame, in
// either direction, for the delay. The switch and the filter are stopped by their ids when
// the pair goes, and the switch's folder is removed with it.
class host_pair {
 public:
  // tag names the namespaces and devices (a few letters); net is the second octet.
  host_pair(const std::string& tag, int net, std::optional<link_delay> delay = std::nullopt);
  ~host_pair();
  host_pair(const host_pair&) = delete;
  host_pair& operator=(const host_pair&) = delete;

  // Returns false when namespaces could not be made (not permitted here); error() says why.
  bool ready() const noexcept { return ready_; }
  const std::string& error() const noexcept { return error_; }

  const std::string& a() const noexcept { return a_; }
  const std::string& b() const noexcept { return b_; }
  // Returns host a's end of the link.
  const std::string& veth_a() const noexcept { return veth_a_; }
  std::string address_a() const { return prefix_ + "1"; }
  std::string address_b() const { return prefix_ + "2"; }
  // Returns the command prefix that runs a program inside a namespace.
  std::vector<std::string> in(const std::string& ns) const { return {"ip", "netns", "exec", ns}; }

  // Drops (or passes again) every packet host a sends or receives on the link.
  bool cut_link(bool cut);

  // Returns the shortest of `count` ping round trips from host a to host b, or nothing when
  // none was answered.
  std::optional<std::chrono::microseconds> shortest_round_trip(int count) const;

 private:
  bool make_wire(const link_delay& delay);
  void stop_wire();

  std::string a_, b_, wire_, veth_a_, veth_b_, prefix_, error_;
  std::optional<temp_dir> dir_;
  bool created_a_ = false, created_b_ = false, created_wire_ = false, ready_ = false;
  pid_t switch_pid_ = -1;
  std::unique_ptr<child_process> filter_;
};

}  // namespace navo_test
