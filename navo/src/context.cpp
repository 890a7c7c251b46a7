#include "context.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "navo/error.hpp"

namespace navo::detail {

namespace {

// Enough sockets for a few thousand outlets and inlets in one process; each costs ZeroMQ a
// pointer per slot, nothing more, until it is used.
constexpr int max_sockets = 16384;

// The context and how many outlets and inlets use it. At exit the context is terminated only
// when none does: terminating waits for every socket to close, and an outlet the program
// leaked would hang the exit. Closed sockets still get their linger time to flush (an outlet's
// end-of-stream message), because terminating waits for that.
//
// A ZeroMQ context must not be used across fork(): its threads are not in the child, and a
// mutex one of them held stays locked there. So a child forgets the parent's context without
// touching it (it is left to the parent) and makes its own on first use. The fork handlers
// hold the mutex across fork(), so the child's copy of the state is never half-changed.
struct shared_state {
  std::mutex mutex;
  zmq::context_t* context = nullptr;
  std::size_t users = 0;
  std::atomic<std::uint64_t> generation{0};  // how many forks this process descends from

  shared_state() {
    (void)pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                         [] { state().forget_after_fork(); });
  }

  ~shared_state() {
    std::lock_guard<std::mutex> lock(mutex);
    if (context != nullptr && users == 0) delete context;
  }

  void forget_after_fork() noexcept {
    mutex.unlock();
    context = nullptr;  // the parent's, never terminated here
    users = 0;
    generation.fetch_add(1);
  }

  static shared_state& state() {
    static shared_state s;
    return s;
  }
};

shared_state& state() {
  return shared_state::state();
}

zmq::context_t& acquire(std::uint64_t& generation) {
  shared_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.context == nullptr) {
    try {
      s.context = new zmq::context_t(1, max_sockets);
    } catch (const zmq::error_t& e) {
      throw navo::error(std::string("navo: cannot start the messaging context: ") + e.what());
    }
  }
  ++s.users;
  generation = s.generation.load();
  return *s.context;
}

}  // namespace

context_use::context_use() : context_(acquire(generation_)) {}

context_use::~context_use() {
  shared_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A use inherited from before a fork counted in the parent, not here.
  if (generation_ == s.generation.load()) --s.users;
}

bool context_use::inherited() const noexcept {
  return generation_ != state().generation.load();
}

void context_use::check_not_inherited(const char* what) const {
  if (inherited()) {
    throw navo::error(std::string("navo: ") + what +
                      " was made before this process forked; make a new one in the child");
  }
}

zmq::socket_t open_socket(const context_use& use, zmq::socket_type type) {
  try {
    return zmq::socket_t(use.context(), type);
  } catch (const zmq::error_t& e) {
    throw navo::error(std::string("navo: cannot open a socket: ") + e.what());
  }
}

std::string unique_inproc(const char* what) {
  static std::atomic<std::uint64_t> counter{0};
  return std::string("inproc://navo-") + what + "-" + std::to_string(++counter);
}

}  // namespace navo::detail
