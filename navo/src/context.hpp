#pragma once

// The one ZeroMQ context of the process, shared by every outlet and inlet; a child forked
// after the parent used it gets a context of its own. Internal to the library.

#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace navo::detail {

// Keeps the shared context alive while an outlet or inlet uses it. Make one before any socket
// of the user's, and destroy it after the last of them.
class context_use {
 public:
  context_use();
  ~context_use();
  context_use(const context_use&) = delete;
  context_use& operator=(const context_use&) = delete;

  // Returns the process's context, made on first use.
  zmq::context_t& context() const noexcept { return context_; }

  // Returns true in a child forked after this use was made: the context, and every socket
  // and thread made with it, are the parent's, and the child must not touch them.
  bool inherited() const noexcept;
  // Throws navo::error ("navo: WHAT was made before this process forked; ...") when
  // inherited() holds.
  void check_not_inherited(const char* what) const;

 private:
  std::uint64_t generation_ = 0;  // before context_: acquiring sets it
  zmq::context_t& context_;
};

// Returns a socket of `type` in the shared context. Throws navo::error ("navo: cannot open a
// socket: ...") when the process is out of descriptors or sockets, instead of failing later
// inside ZeroMQ.
zmq::socket_t open_socket(const context_use& use, zmq::socket_type type);

// Returns an inproc endpoint name no other socket pair of the process uses.
std::string unique_inproc(const char* what);

}  // namespace navo::detail
