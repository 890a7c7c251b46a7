#pragma once

// ZeroMQ plumbing shared by outlets and inlets. Internal to the library.

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <zmq.hpp>

#include "context.hpp"

namespace navo::detail {

// How often an idle outlet says it is alive, and how long an inlet waits before it takes a
// silent outlet for gone.
constexpr double heartbeat_interval = 1.0;
constexpr double silence_limit = 5.0;

// Binds socket to tcp://address:* and returns the port the system chose.
std::uint16_t bind_ephemeral(zmq::socket_t& socket, const std::string& address);

// Returns max_buffered converted to a sample count: seconds at the nominal rate, or
// max_buffered * 100 samples for an irregular stream.
std::size_t buffered_samples(std::int32_t max_buffered, double nominal_srate);

// Returns 64 random bits from the system's source.
std::uint64_t random_u64();

// Reports an exception caught at a background thread's boundary; never throws.
void report_background_error(const char* where, const std::exception& e) noexcept;

// Wakes a background thread blocked in zmq::poll: the thread polls `receiver`; any thread
// may call wake(). Every pair has an inproc name of its own in the shared context.
class waker {
 public:
  explicit waker(const context_use& use);
  // Returns the socket the background thread polls and drains.
  zmq::socket_t& receiver() noexcept { return receiver_; }
  void wake();
  // Reads every pending wake-up.
  void drain();

 private:
  zmq::socket_t receiver_;
  zmq::socket_t sender_;
  std::mutex sender_mutex_;
};

// Wakes a thread blocked in a receive on a SUB socket: the SUB also subscribes to a
// publisher of this process, over inproc, which sends it an empty message. A waiting thread
// so blocks in ZeroMQ's own receive, as cheap as a plain consumer's, and still lets go when
// asked. The outlet never sends an empty message. One thread uses it at a time.
class reader_waker {
 public:
  explicit reader_waker(const context_use& use);
  // Connects `sub` (already subscribed to everything) and waits, at most a second, until its
  // subscription has reached the publisher, so that no wake-up sent afterwards is lost. Past
  // that second a wake-up may be lost: whoever wakes should wake again until answered.
  void attach(zmq::socket_t& sub);
  void wake();

 private:
  zmq::socket_t publisher_;
  std::string name_;
};

}  // namespace navo::detail
