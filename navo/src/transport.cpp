#include "transport.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "navo/error.hpp"
#include "platform/descriptors.hpp"

namespace navo::detail {

std::uint16_t bind_ephemeral(zmq::socket_t& socket, const std::string& address) {
  // Binding opens the listening socket and, to look the address up among the interfaces, a
  // second descriptor; ZeroMQ aborts the process when that second one cannot be had, so a
  // process at its limit is refused here instead.
  if (!descriptors_spare(2)) {
    throw navo::error("navo: cannot bind a socket on " + address + ": " + std::strerror(EMFILE));
  }
  try {
    socket.bind("tcp://" + address + ":*");
  } catch (const zmq::error_t& e) {
    throw navo::error("navo: cannot bind a socket on " + address + ": " + e.what());
  }
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  const auto colon = endpoint.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(endpoint.substr(colon + 1)));
}

std::size_t buffered_samples(std::int32_t max_buffered, double nominal_srate) {
  const double samples =
      nominal_srate > 0.0 ? std::ceil(max_buffered * nominal_srate) : max_buffered * 100.0;
  // ZeroMQ's high-water mark is an int; beyond ten million samples memory, not the count,
  // is the real bound anyway.
  return static_cast<std::size_t>(std::fmin(std::fmax(samples, 1.0), 1e7));
}

std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

void report_background_error(const char* where, const std::exception& e) noexcept {
  std::fprintf(stderr, "navo: %s: %s\n", where, e.what());
}

waker::waker(const context_use& use)
    : receiver_(open_socket(use, zmq::socket_type::pair)),
      sender_(open_socket(use, zmq::socket_type::pair)) {
  receiver_.set(zmq::sockopt::linger, 0);
  sender_.set(zmq::sockopt::linger, 0);
  const std::string name = unique_inproc("waker");
  receiver_.bind(name);
  sender_.connect(name);
}

void waker::wake() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  // A full pipe already holds a wake-up, so a failed send loses nothing.
  (void)sender_.send(zmq::message_t(), zmq::send_flags::dontwait);
}

void waker::drain() {
  zmq::message_t m;
  while (receiver_.recv(m, zmq::recv_flags::dontwait)) {
  }
}

reader_waker::reader_waker(const context_use& use)
    : publisher_(open_socket(use, zmq::socket_type::xpub)), name_(unique_inproc("reader")) {
  publisher_.set(zmq::sockopt::linger, 0);
  // Every subscription, a reconnected SUB's too, not only the first of its topic.
  publisher_.set(zmq::sockopt::xpub_verbose, 1);
  publisher_.bind(name_);
}

void reader_waker::attach(zmq::socket_t& sub) {
  sub.connect(name_);
  publisher_.set(zmq::sockopt::rcvtimeo, 1000);
  zmq::message_t message;
  while (publisher_.recv(message)) {
    // A closed SUB's unsubscription may come first.
    if (message.size() >= 1 && message.data<unsigned char>()[0] == 1) return;
  }
}

void reader_waker::wake() {
  (void)publisher_.send(zmq::message_t(), zmq::send_flags::dontwait);
}

}  // namespace navo::detail
