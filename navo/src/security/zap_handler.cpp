/*
 * Answers ZeroMQ's authentication requests on a thread of its own, with one handler to a context.
 * of() finds or starts that handler through a process-wide registry of weak references, so its
 * callers own it together. allow() and forget() change the domain table from the callers' threads
 * while run() polls and answer() looks keys up, with mutex_ between them. A pair of inproc sockets
 * carries the stop signal from the destructor to the polling thread.
 */
#include "security/zap_handler.hpp"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <zmq_addon.hpp>

#include "navo/error.hpp"
#include "transport.hpp"

namespace navo::detail {
namespace {

std::string stop_endpoint(const void* self) {
  char text[64];
  std::snprintf(text, sizeof text, "inproc://navo-zap-stop-%p", self);
  return text;
}

// Yields the raw key bytes, or an empty string when libzmq rejects the text, which allow() takes
// as a key to skip.
std::string decode_key(const std::string& z85) {
  std::array<std::uint8_t, 32> raw{};
  if (zmq_z85_decode(raw.data(), z85.c_str()) == nullptr) return {};
  return std::string(raw.begin(), raw.end());
}

}  // namespace

namespace {

// The handler of each context. The fork handlers hold the lock across fork(), so a child finds
// it free; the parent's handlers it lists belong to the parent's context, never asked for here.
struct registry {
  std::mutex mutex;
  std::map<void*, std::weak_ptr<zap_handler>> handlers;

  registry() {
    (void)pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); },
                         [] { get().mutex.unlock(); });
  }
  static registry& get() {
    static registry r;
    return r;
  }
};

}  // namespace

std::shared_ptr<zap_handler> zap_handler::of(zmq::context_t& context) {
  auto& [mutex, handlers] = registry::get();
  // Held while a new handler is built, so two callers cannot both try to bind the ZAP endpoint of
  // one context. If the constructor throws, the slot keeps an empty reference, which the next call
  // sweeps out.
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = handlers.begin(); it != handlers.end();) {
    it = it->second.expired() ? handlers.erase(it) : std::next(it);
  }
  std::weak_ptr<zap_handler>& slot = handlers[context.handle()];
  std::shared_ptr<zap_handler> handler = slot.lock();
  if (!handler) {
    handler = std::make_shared<zap_handler>(context);
    slot = handler;
  }
  return handler;
}

zap_handler::zap_handler(zmq::context_t& context)
    : socket_(context, zmq::socket_type::rep),
      stop_sender_(context, zmq::socket_type::pair),
      stop_receiver_(context, zmq::socket_type::pair) {
  socket_.set(zmq::sockopt::linger, 0);
  stop_sender_.set(zmq::sockopt::linger, 0);
  stop_receiver_.set(zmq::sockopt::linger, 0);
  try {
    socket_.bind("inproc://zeromq.zap.01");
    stop_receiver_.bind(stop_endpoint(this));
    stop_sender_.connect(stop_endpoint(this));
  } catch (const zmq::error_t& e) {
    throw navo::error(std::string("navo: cannot start the allow-list check: ") + e.what());
  }
  // Started last, once the sockets are bound: a failure above throws with no thread left to join.
  thread_ = std::thread([this] { run(); });
}

zap_handler::~zap_handler() {
  (void)stop_sender_.send(zmq::message_t(), zmq::send_flags::dontwait);
  // run() wakes on the empty message and returns; only then may the sockets it polls be destroyed.
  thread_.join();
}

void zap_handler::allow(const std::string& domain, const std::vector<std::string>& public_keys) {
  std::set<std::string> raw;
  for (const std::string& key : public_keys) {
    std::string decoded = decode_key(key);
    if (!decoded.empty()) raw.insert(std::move(decoded));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Decoded before the lock and put in place whole, so answer() sees the old list or the new one.
  // A list with no usable key still registers the domain and refuses everyone.
  allowed_[domain] = std::move(raw);
}

void zap_handler::forget(const std::string& domain) {
  std::lock_guard<std::mutex> lock(mutex_);
  allowed_.erase(domain);
}

void zap_handler::run() noexcept {
  std::array<zmq::pollitem_t, 2> items = {
      {{socket_.handle(), 0, ZMQ_POLLIN, 0}, {stop_receiver_.handle(), 0, ZMQ_POLLIN, 0}}};
  while (true) {
    try {
      zmq::poll(items.data(), items.size(), std::chrono::milliseconds(-1));
      // Stop is looked at first, so requests still waiting at shutdown get no answer.
      if (items[1].revents & ZMQ_POLLIN) return;
      if (items[0].revents & ZMQ_POLLIN) answer(socket_);
    } catch (const std::exception& e) {
      report_background_error("allow-list check", e);
    }
  }
}

// A request (ZAP 1.0) is: version, request id, domain, address, routing id, mechanism, and
// the mechanism's credentials (for CURVE the client's 32-byte public key). The answer is:
// version, request id, status code, status text, user id, metadata.
void zap_handler::answer(zmq::socket_t& socket) {
  std::vector<zmq::message_t> request;
  if (!zmq::recv_multipart(socket, std::back_inserter(request), zmq::recv_flags::dontwait)) {
    return;
  }
  // A REP socket must reply before it can receive again, so even a malformed request goes on to a
  // 400, with whatever id it had.
  const std::string request_id = request.size() > 1 ? request[1].to_string() : std::string();
  bool allowed = false;
  if (request.size() == 7 && request[0].to_string() == "1.0" && request[5].to_string() == "CURVE" &&
      request[6].size() == 32) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto domain = allowed_.find(request[2].to_string());
    allowed = domain != allowed_.end() && domain->second.count(request[6].to_string()) != 0;
  }
  const std::string status = allowed ? "200" : "400";
  const std::string text = allowed ? "OK" : "key not on the allow-list";
  // These buffers only point at request_id, status and text, which must outlive the send.
  std::array<zmq::const_buffer, 6> reply = {zmq::str_buffer("1.0"), zmq::buffer(request_id),
                                            zmq::buffer(status),    zmq::buffer(text),
                                            zmq::str_buffer(""),    zmq::str_buffer("")};
  (void)zmq::send_multipart(socket, reply);
}

}  // namespace navo::detail
