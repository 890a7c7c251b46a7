#pragma once

// The one thread of a process that serves all its outlets. Each outlet joins with the
// descriptors that become readable when it has work (its service socket, its data socket's
// monitor, its data socket, its discovery responder's sockets) and is called for the one that
// did, and only for it: a wake-up for one outlet costs nothing for the others. Once per tick
// (every heartbeat period, one tick for all of them) each outlet is called for what is due
// by time rather than by a descriptor, so that a process of idle outlets wakes about once a
// period however many it has. The loop also hides or shows the outlets' local sockets as the
// process's spare descriptors require (local_listeners.hpp). Internal to the library.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "local_listeners.hpp"

namespace navo::detail {

// What the loop serves. Every call comes from the loop's thread, one at a time, and never
// after the member's loop_membership is gone. An exception is reported and the loop goes on.
class loop_member {
 public:
  virtual ~loop_member() = default;
  // Handles what made descriptor number `index` of those it joined with readable. Called
  // once for each of them right after joining too, for what came before.
  virtual void on_readable(std::size_t index) = 0;
  // Does what falls due with time: called once every tick, one tick for all members.
  virtual void on_tick() = 0;
};

// A member's place in the loop, from joining to leaving.
class loop_membership {
 public:
  // Joins `member`, watching `descriptors` for reading (at most 255 of them; ZeroMQ sockets by
  // their ZMQ_FD, which the member drains whenever it is called for it) and, unless null,
  // showing or hiding `local`'s socket files. Starts the loop's thread for the first member.
  loop_membership(loop_member& member, const std::vector<int>& descriptors, local_listeners* local);
  // Leaves; returns once the loop no longer touches the member, and from the last member on,
  // once the loop's thread has ended.
  ~loop_membership();
  loop_membership(const loop_membership&) = delete;
  loop_membership& operator=(const loop_membership&) = delete;

 private:
  std::uint64_t ticket_;
};

}  // namespace navo::detail
