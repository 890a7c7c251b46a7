// The acceptor, each connection until it becomes a page's WebSocket, and the discovery
// thread that keeps every page's stream list.
#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "format.hpp"
#include "navo/discovery.hpp"
#include "navo/error.hpp"
#include "recording/reader.hpp"
#include "viewer/page_session.hpp"
#include "viewer/recording_source.hpp"
#include "viewer/server_state.hpp"
#include "viewer/static_files.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace navo_cli {

namespace {

// How long a connection may sit idle before it is dropped.
constexpr auto http_idle = std::chrono::seconds(30);
// The largest request body taken; the page sends none.
constexpr std::size_t max_request_body = 16 * 1024;
// How long accepting waits after a failure (out of descriptors, mostly), doubling each time:
// the waiting connection keeps the acceptor readable, so retrying at once would spin.
constexpr auto first_accept_retry = std::chrono::milliseconds(10);
constexpr auto last_accept_retry = std::chrono::milliseconds(1000);
// How long the discovery thread waits after a failed find before the next one.
constexpr auto discovery_retry = std::chrono::seconds(1);

// Invalid UTF-8 in a string is written as the replacement character, where the library's default
// would throw. The indent of -1 keeps the message on one line.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One HTTP connection: files until the page asks to upgrade /ws to a WebSocket.
class http_session : public std::enable_shared_from_this<http_session> {
 public:
  http_session(tcp::socket&& socket, viewer::server_state& server)
      : stream_(std::move(socket)), server_(server) {}

  // Kept apart from the constructor because do_read calls shared_from_this, which works only once
  // a shared_ptr owns the session. From then on the pending handler holds that pointer, and the
  // session ends when a handler returns without starting another operation.
  void start() { do_read(); }

 private:
  void do_read() {
    // A parser serves one message, so each request gets a new one. buffer_ stays, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(max_request_body);
    // This one deadline covers reading the request and writing its answer: nothing sets it again
    // before the next do_read.
    stream_.expires_after(http_idle);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&http_session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto req = parser_->release();
    // Checked ahead of both branches below, so the guard decides on the WebSocket upgrade as well
    // as on files.
    if (!server_.guard_->allowed(req)) {
      // The response lives in a member because async_write keeps only a reference to it until
      // on_write runs.
      response_ = std::make_shared<viewer::http_response>(viewer::forbidden(req));
      http::async_write(stream_, *response_,
                        beast::bind_front_handler(&http_session::on_write, shared_from_this()));
      return;
    }
    // The target must match exactly. An upgrade request for another path falls through and is
    // answered like a file request.
    if (websocket::is_upgrade(req) && req.target() == "/ws") {
      // Turns the HTTP deadline off before the socket changes hands. No handler is left pending
      // here, so this session ends while the page session goes on with the socket.
      stream_.expires_never();
      std::make_shared<viewer::page_session>(stream_.release_socket(), server_)
          ->start(std::move(req));
      return;
    }
    response_ = std::make_shared<viewer::http_response>(viewer::respond(server_.root_, req));
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&http_session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!response_->keep_alive()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    do_read();
  }

  beast::tcp_stream stream_;
  viewer::server_state& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<viewer::http_response> response_;
};

void accept_next(viewer::server_state& server);

// Accepts again after a pause that grows while accepting keeps failing.
void accept_later(viewer::server_state& server, const beast::error_code& failure) {
  // The delay starts at 0, so the first failure gives 0 * 2, raised to 10 ms; then 20, 40 and so
  // on to 640, and 1280 is cut to 1000. A successful accept sets it back to 0.
  server.accept_retry_ =
      std::clamp(server.accept_retry_ * 2, first_accept_retry, last_accept_retry);
  server.report("accept: " + failure.message() + "; trying again in " +
                std::to_string(server.accept_retry_.count()) + " ms");
  server.accept_timer_.expires_after(server.accept_retry_);
  server.accept_timer_.async_wait([&server](beast::error_code ec) {
    if (!ec) accept_next(server);
  });
}

void accept_next(viewer::server_state& server) {
  server.acceptor_.async_accept([&server](beast::error_code ec, tcp::socket socket) {
    // Must come before the general error check: a cancelled or closed acceptor ends the chain
    // here, where accept_later would keep retrying it.
    if (ec == net::error::operation_aborted || !server.acceptor_.is_open()) return;
    if (ec) return accept_later(server, ec);
    server.accept_retry_ = std::chrono::milliseconds(0);
    // start only queues the first read, so the next accept is not held up by this connection.
    std::make_shared<http_session>(std::move(socket), server)->start();
    accept_next(server);
  });
}

}  // namespace

// Leaves the server listening or throws with a message for the user. Nothing is accepted until
// accept_next is called. threads_ is given the member on_error_, since the parameter has been
// moved from by then.
viewer::server_state::server_state(viewer_options options, error_handler on_error)
    : options_(std::move(options)), on_error_(std::move(on_error)), threads_(on_error_) {
  std::error_code fs_error;
  root_ = fs::canonical(options_.root, fs_error);
  if (fs_error || !fs::is_regular_file(root_ / "index.html")) {
    throw std::runtime_error("no viewer page in " + options_.root.string() +
                             " (index.html is missing)");
  }
  beast::error_code ec;
  const auto address = net::ip::make_address(options_.address, ec);
  if (ec) throw std::runtime_error("'" + options_.address + "' is not an IP address");
  const tcp::endpoint endpoint(address, options_.port);
  // Captures ec by reference, so the message carries the error of whichever step has just failed.
  const auto fail = [&](const char* what) {
    throw std::runtime_error("cannot listen on " + options_.address + " port " +
                             std::to_string(options_.port) + ": " + what + ": " + ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) fail("open");
  // Lets a restarted server bind while connections of the previous run linger. The result is not
  // checked, and bind overwrites ec.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen");
  // Built after bind from the real endpoint, because with port 0 the system picks the number.
  guard_.emplace(acceptor_.local_endpoint());
  if (!options_.recording.empty()) {
    try {
      recording_ = std::make_unique<viewer::recording_source>(options_.recording);
    } catch (const recording::error& e) {
      throw std::runtime_error(e.what());
    }
    streams_message_ = recording_->streams_message();
  }
}

viewer::server_state::~server_state() = default;

void viewer::server_state::start_discovery() {
  threads_.start("discovery", [this](const std::atomic<bool>& stop) {
    std::string last;
    while (!stop) {
      std::vector<navo::stream_info> found;
      try {
        found = navo::find_streams(1.0);
      } catch (const navo::error& e) {
        // Out of descriptors, say: the list stays as it was until a find works again.
        report(std::string("discovery: ") + e.what());
        // Waits in steps of 50 ms so that a stop request is noticed soon, not after the whole
        // pause.
        for (auto until = std::chrono::steady_clock::now() + discovery_retry;
             !stop && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      std::map<std::string, navo::stream_info> known;
      std::vector<navo::stream_info> listed;
      for (auto& s : found) {
        if (!options_.stream_type.empty() && s.type() != options_.stream_type) continue;
        // The copy has to come first, as the next line moves s into the map.
        listed.push_back(s);
        known.emplace(s.uid(), std::move(s));
      }
      // A fixed order makes the same set of streams give the same text, whatever order they were
      // found in; the comparison with last relies on it.
      std::sort(listed.begin(), listed.end(), listed_before);
      auto streams = json::array();
      for (const auto& s : listed) {
        const json entry = declaration_fields(s);
        streams.push_back(entry);
      }
      std::string message = dump({{"kind", "streams"}, {"streams", std::move(streams)}});
      {
        // Replaced after every successful find, even if the message is unchanged, and before the
        // list is posted, so a uid the page reads there can already be looked up.
        std::lock_guard<std::mutex> lock(known_mutex_);
        known_ = std::move(known);
      }
      if (message != last) {
        last = message;
        // sessions_ and streams_message_ have no lock; posting makes the broadcast run on the
        // thread that runs io_.
        net::post(io_, [this, message = std::move(message)]() mutable {
          broadcast_streams(std::move(message));
        });
      }
    }
  });
}

void viewer::server_state::broadcast_streams(std::string message) {
  streams_message_ = std::move(message);
  sessions_.erase(
      std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& w) { return w.expired(); }),
      sessions_.end());
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) session->send_control("streams", streams_message_, true);
  }
}

// Returns a copy, because the discovery thread may replace the map as soon as the lock is
// released.
std::optional<navo::stream_info> viewer::server_state::known_stream(const std::string& uid) {
  std::lock_guard<std::mutex> lock(known_mutex_);
  const auto it = known_.find(uid);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

viewer_server::viewer_server(viewer_options options, error_handler on_error)
    : impl_(std::make_shared<viewer::server_state>(std::move(options), std::move(on_error))) {
  if (impl_->options_.stop_on_signals) {
    impl_->signals_.emplace(impl_->io_, SIGINT, SIGTERM);
    impl_->signals_->async_wait([this](beast::error_code ec, int signal) {
      if (ec) return;
      stop_signals::request(signal);  // for the command's exit status
      stop();
    });
  }
  accept_next(*impl_);
  // A recording's stream list is fixed when it is opened, so no discovery runs and known_stream
  // finds nothing.
  if (!impl_->recording_) impl_->start_discovery();
}

viewer_server::~viewer_server() {
  stop();
  // The pullers and discovery post to io_; join them before it goes. Destroying io_ then
  // drops every pending handler, and with them the sessions and their sockets.
  impl_->threads_.stop_all();
}

std::string viewer_server::url() const {
  const auto endpoint = impl_->acceptor_.local_endpoint();
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

unsigned short viewer_server::port() const {
  return impl_->acceptor_.local_endpoint().port();
}

// Blocks until stop is called. After an exception io_.run() may be called again without a restart,
// and the remaining handlers carry on.
void viewer_server::run() {
  // A handler that throws loses its own connection, not the server: report it and go on.
  for (;;) {
    try {
      impl_->io_.run();
      return;
    } catch (const std::exception& e) {
      impl_->report(std::string("server: ") + e.what());
    }
  }
}

// Returns without waiting: run comes back once the handler in progress ends, and handlers still
// queued do not run.
void viewer_server::stop() {
  impl_->io_.stop();
}

// Goes up two levels from the executable, so PREFIX/bin/navo gives PREFIX/share/navo/viewer. If
// the link cannot be read, the path is relative to the current directory.
fs::path default_viewer_root() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("share") / "navo" / "viewer";
  return program.parent_path().parent_path() / "share" / "navo" / "viewer";
}

}  // namespace navo_cli
