#include "context.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
struct shared_state {
  std::mutex mutex;
  zmq::context_t* context = nullptr;
  std::size_t users = 0;

  ~shared_state() {
    std::lock_guard<std::mutex> lock(mutex);
    if (context != nullptr && users == 0) delete context;
  }
};

shared_state& state() {
  static shared_state s;
  return s;
}

zmq::context_t& acquire() {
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
  return *s.context;
}

}  // namespace

context_use::context_use() : context_(acquire()) {}

context_use::~context_use() {
  shared_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.users;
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
