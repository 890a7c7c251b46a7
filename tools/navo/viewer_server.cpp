#include "viewer_server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "format.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/discovery.hpp"
#include "navo/error.hpp"
#include "stream_watch.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace navo_cli {

class ws_session;

struct viewer_server::impl {
  impl(viewer_options options, error_handler on_error);

  void start_discovery();
  void broadcast_streams(std::string message);
  std::optional<navo::stream_info> known_stream(const std::string& uid);
  void report(const std::string& what) { on_error_(what); }
  // Returns true when a request may be served: its Host is a name this server answers to, and a
  // browser's Origin, when it sends one, is this server's own page.
  bool request_allowed(const http::request<http::string_body>& req) const;

  viewer_options options_;
  error_handler on_error_;
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  // Paces accepting after a failure; accept_retry_ is the last pause, 0 after a success.
  net::steady_timer accept_timer_{io_};
  std::chrono::milliseconds accept_retry_{0};
  std::optional<net::signal_set> signals_;
  fs::path root_;
  // The Host values a request may carry; empty when bound to every address, where any name
  // may lead here.
  std::vector<std::string> hosts_;

  // Touched only on the io_context's thread.
  std::vector<std::weak_ptr<ws_session>> sessions_;
  std::string streams_message_;

  // Written by the discovery thread, read when a page picks a stream.
  std::mutex known_mutex_;
  std::map<std::string, navo::stream_info> known_;

  // Last member: destroyed (stopped and joined) first, so no background thread posts to
  // io_ once it is gone.
  background_threads threads_;
};

namespace {

// How long a connection may sit idle, or a page leave a ping unanswered, before it is dropped.
constexpr auto http_idle = std::chrono::seconds(30);
constexpr auto websocket_idle = std::chrono::seconds(20);
// The largest message a page sends is a watch with a uid; anything much larger is not ours.
constexpr std::size_t max_page_message = 16 * 1024;
// Control messages waiting for the socket. Same-kind messages replace each other, so only
// pongs can pile up, and those beyond this are dropped (the page pings again).
constexpr std::size_t max_pending_control = 16;
// Puller threads one page may hold: its watch and one replaced watch still winding down. A
// watch asked for beyond that waits until one has returned; a later watch replaces it.
constexpr int max_pullers_per_page = 2;
// How long accepting waits after a failure (out of descriptors, mostly), doubling each time:
// the waiting connection keeps the acceptor readable, so retrying at once would spin.
constexpr auto first_accept_retry = std::chrono::milliseconds(10);
constexpr auto last_accept_retry = std::chrono::milliseconds(1000);
// How long the discovery thread waits after a failed find before the next one.
constexpr auto discovery_retry = std::chrono::seconds(1);

const char* content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : types) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// Returns the file under root that target names, or nothing when it names none. Only plain
// segments are followed: no "..", no hidden files, and the result must stay inside root.
std::optional<fs::path> file_for_target(const fs::path& root, std::string target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (target.back() == '/') target += "index.html";
  fs::path path = root;
  std::size_t start = 1;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string segment = target.substr(start, end - start);
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    path /= segment;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  const auto mismatch = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (mismatch.first != root.end()) return std::nullopt;
  return real;
}

http::response<http::string_body> plain_response(const http::request<http::string_body>& req,
                                                 http::status status, std::string text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

http::response<http::string_body> forbidden(const http::request<http::string_body>& req) {
  auto res = plain_response(req, http::status::forbidden, "not this server's page\n");
  res.keep_alive(false);
  return res;
}

http::response<http::string_body> respond(const fs::path& root,
                                          const http::request<http::string_body>& req) {
  const auto plain = [&req](http::status status, std::string text) {
    return plain_response(req, status, std::move(text));
  };
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain(http::status::method_not_allowed, "only GET and HEAD\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  const auto file = file_for_target(root, std::string(req.target()));
  if (!file) return plain(http::status::not_found, "not found\n");
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in) return plain(http::status::internal_server_error, "cannot read the file\n");

  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, content_type(*file));
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = content.str();
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

json stream_entry(const navo::stream_info& s) { return declaration_fields(s); }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Writes a number for JSON: the shortest text that reads back the same, null for what JSON
// cannot hold.
void append_number(std::string& out, double v) {
  if (std::isfinite(v)) {
    out += format_number(v);
  } else {
    out += "null";
  }
}

std::string sample_message(const std::string& uid, std::uint64_t seq, const watch_frame& f) {
  std::string out;
  out.reserve(64 + f.values.size() * 12);
  out += "{\"kind\":\"sample\",\"uid\":" + json_string(uid) + ",\"seq\":" + std::to_string(seq);
  out += ",\"timestamp\":";
  append_number(out, f.timestamp);
  out += ",\"local_timestamp\":";
  if (f.local_timestamp) {
    append_number(out, *f.local_timestamp);
  } else {
    out += "null";
  }
  out += ",\"sent_at\":";
  append_number(out, navo::local_clock());
  out += ",\"received\":" + std::to_string(f.received) + ",\"lost\":" + std::to_string(f.lost);
  out += ",\"rate\":";
  if (f.rate) {
    append_number(out, *f.rate);
  } else {
    out += "null";
  }
  out += ",\"values\":[";
  for (std::size_t i = 0; i < f.values.size(); ++i) {
    if (i != 0) out += ',';
    // Floats print as floats: 0.1f reads "0.1", not "0.10000000149011612".
    if (std::isfinite(f.values[i])) {
      out += format_number(f.values[i]);
    } else {
      out += "null";
    }
  }
  out += "]}";
  return out;
}

}  // namespace

// One page's WebSocket. Every member runs on the io_context's thread; the watch's thread
// reaches it only through posted handlers that hold a weak pointer.
class ws_session : public std::enable_shared_from_this<ws_session> {
 public:
  ws_session(tcp::socket&& socket, viewer_server::impl& server)
      : ws_(std::move(socket)), server_(server) {}

  void start(http::request<http::string_body> req) {
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket_idle;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(max_page_message);
    ws_.async_accept(req, beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
  }

  // Queues a message for the page. With coalesce, it replaces a waiting one of the same kind.
  void send_control(const std::string& kind, std::string text, bool coalesce) {
    if (!open_) return;
    if (coalesce) {
      control_.erase(std::remove_if(control_.begin(), control_.end(),
                                    [&kind](const auto& m) { return m.first == kind; }),
                     control_.end());
    } else if (control_.size() >= max_pending_control) {
      return;
    }
    control_.emplace_back(kind, std::move(text));
    pump();
  }

  void close() {
    if (!open_) return;
    open_ = false;
    watch_.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    open_ = true;
    server_.sessions_.push_back(weak_from_this());
    send_control("hello",
                 dump({{"kind", "hello"},
                       {"server_clock", navo::local_clock()},
                       {"stream_type", server_.options_.stream_type},
                       {"version", navo::library_version()}}),
                 true);
    if (!server_.streams_message_.empty()) send_control("streams", server_.streams_message_, true);
    do_read();
  }

  void do_read() {
    ws_.async_read(in_, beast::bind_front_handler(&ws_session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // The page closed, went away or stopped answering pings: let go of its stream.
      open_ = false;
      watch_.reset();
      control_.clear();
      return;
    }
    const std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    handle(text);
    do_read();
  }

  void handle(const std::string& text) {
    const json message = json::parse(text, nullptr, false);
    const std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                               ? message["op"].get<std::string>()
                               : std::string();
    if (op == "watch" && message.contains("uid") && message["uid"].is_string()) {
      watch(message["uid"].get<std::string>());
    } else if (op == "unwatch") {
      unwatch();
    } else if (op == "ready") {
      page_ready_ = true;
      pump();
    } else if (op == "ping") {
      send_control("pong",
                   dump({{"kind", "pong"},
                         {"id", message.value("id", json())},
                         {"server_clock", navo::local_clock()}}),
                   false);
    } else {
      send_control("error", dump({{"kind", "error"}, {"message", "unknown message: " + text.substr(0, 200)}}), false);
    }
  }

  void unwatch() {
    watch_.reset();
    pending_watch_.reset();
    ++generation_;
    // Whatever the old stream still had queued no longer applies.
    control_.erase(std::remove_if(control_.begin(), control_.end(),
                                  [](const auto& m) { return m.first == "declaration" || m.first == "state"; }),
                   control_.end());
  }

  void watch(const std::string& uid) {
    unwatch();
    page_ready_ = true;
    if (pullers_ >= max_pullers_per_page) {
      // Every watch so far starts a thread that takes a moment to stop; a page that switches
      // faster than they stop waits for one instead of piling them up.
      pending_watch_ = uid;
      return;
    }
    ++pullers_;
    const auto generation = generation_;
    const auto weak = weak_from_this();
    auto executor = server_.io_.get_executor();
    // Each callback runs on the watch's thread and hands its work to the io thread; the
    // generation check drops what a replaced watch still sends.
    const auto on_io = [weak, generation, executor](auto work) {
      net::post(executor, [weak, generation, work = std::move(work)]() {
        if (auto self = weak.lock(); self && self->generation_ == generation) work(*self);
      });
    };
    watch_callbacks callbacks;
    callbacks.on_declaration = [on_io](std::string text) {
      on_io([text = std::move(text)](ws_session& s) { s.send_control("declaration", text, true); });
    };
    callbacks.on_state = [on_io, uid](std::string state, bool final, std::string message) {
      auto text = dump({{"kind", "state"}, {"uid", uid}, {"state", state}, {"final", final}, {"message", message}});
      on_io([text = std::move(text)](ws_session& s) { s.send_control("state", text, true); });
    };
    callbacks.on_frame = [on_io] {
      on_io([](ws_session& s) { s.pump(); });
    };
    // Whatever watch is current by then, the thread is done (it ends right after this):
    // count it, start what waited.
    callbacks.on_finished = [weak, executor] {
      net::post(executor, [weak]() {
        if (auto self = weak.lock()) self->on_puller_finished();
      });
    };
    watch_ = std::make_unique<stream_watch>(server_.threads_, uid, server_.known_stream(uid), std::move(callbacks));
  }

  void on_puller_finished() {
    --pullers_;
    if (!pending_watch_ || !open_) return;
    const std::string uid = std::move(*pending_watch_);
    pending_watch_.reset();
    watch(uid);
  }

  // Starts the next write, if the socket is free and there is something the page may have:
  // control messages first, then the newest sample when the page has asked for one.
  void pump() {
    if (writing_ || !open_) return;
    if (!control_.empty()) {
      out_ = std::move(control_.front().second);
      control_.pop_front();
    } else if (page_ready_ && watch_) {
      auto frame = watch_->take_frame();
      if (!frame) return;
      out_ = sample_message(watch_->uid(), ++samples_sent_, *frame);
      page_ready_ = false;
    } else {
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_), beast::bind_front_handler(&ws_session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      close();
      return;
    }
    pump();
  }

  websocket::stream<beast::tcp_stream> ws_;
  viewer_server::impl& server_;
  beast::flat_buffer in_;
  std::deque<std::pair<std::string, std::string>> control_;
  std::string out_;
  bool open_ = false;
  bool writing_ = false;
  bool page_ready_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t samples_sent_ = 0;
  std::unique_ptr<stream_watch> watch_;
  // Puller threads started for this page that have not returned yet.
  int pullers_ = 0;
  // The watch asked for while max_pullers_per_page were still running.
  std::optional<std::string> pending_watch_;
};

namespace {

// One HTTP connection: files until the page asks to upgrade /ws to a WebSocket.
class http_session : public std::enable_shared_from_this<http_session> {
 public:
  http_session(tcp::socket&& socket, viewer_server::impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() { do_read(); }

 private:
  void do_read() {
    parser_.emplace();
    parser_->body_limit(max_page_message);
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
    if (!server_.request_allowed(req)) {
      response_ = std::make_shared<http::response<http::string_body>>(forbidden(req));
      http::async_write(stream_, *response_,
                        beast::bind_front_handler(&http_session::on_write, shared_from_this()));
      return;
    }
    if (websocket::is_upgrade(req) && req.target() == "/ws") {
      stream_.expires_never();
      std::make_shared<ws_session>(stream_.release_socket(), server_)->start(std::move(req));
      return;
    }
    response_ = std::make_shared<http::response<http::string_body>>(respond(server_.root_, req));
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
  viewer_server::impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> response_;
};

void accept_next(viewer_server::impl& server);

// Accepts again after a pause that grows while accepting keeps failing.
void accept_later(viewer_server::impl& server, const beast::error_code& failure) {
  server.accept_retry_ = std::clamp(server.accept_retry_ * 2, first_accept_retry, last_accept_retry);
  server.report("accept: " + failure.message() + "; trying again in " +
                std::to_string(server.accept_retry_.count()) + " ms");
  server.accept_timer_.expires_after(server.accept_retry_);
  server.accept_timer_.async_wait([&server](beast::error_code ec) {
    if (!ec) accept_next(server);
  });
}

void accept_next(viewer_server::impl& server) {
  server.acceptor_.async_accept([&server](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !server.acceptor_.is_open()) return;
    if (ec) return accept_later(server, ec);
    server.accept_retry_ = std::chrono::milliseconds(0);
    std::make_shared<http_session>(std::move(socket), server)->start();
    accept_next(server);
  });
}

}  // namespace

viewer_server::impl::impl(viewer_options options, error_handler on_error)
    : options_(std::move(options)), on_error_(std::move(on_error)), threads_(on_error_) {
  std::error_code fs_error;
  root_ = fs::canonical(options_.root, fs_error);
  if (fs_error || !fs::is_regular_file(root_ / "index.html")) {
    throw std::runtime_error("no viewer page in " + options_.root.string() + " (index.html is missing)");
  }
  beast::error_code ec;
  const auto address = net::ip::make_address(options_.address, ec);
  if (ec) throw std::runtime_error("'" + options_.address + "' is not an IP address");
  const tcp::endpoint endpoint(address, options_.port);
  const auto fail = [&](const char* what) {
    throw std::runtime_error("cannot listen on " + options_.address + " port " +
                             std::to_string(options_.port) + ": " + what + ": " + ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) fail("open");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen");

  const tcp::endpoint bound = acceptor_.local_endpoint();
  const std::string port = std::to_string(bound.port());
  const auto with_port = [&](const std::string& host) {
    hosts_.push_back(host + ":" + port);
    if (bound.port() == 80) hosts_.push_back(host);
  };
  if (!bound.address().is_unspecified()) {
    with_port(bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                      : bound.address().to_string());
    if (bound.address().is_loopback()) {
      for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) with_port(name);
    }
  }
}

bool viewer_server::impl::request_allowed(const http::request<http::string_body>& req) const {
  // A site open in the same browser can make it fetch from and open WebSockets to this
  // server: the Host check stops a rebound DNS name from reaching it, the Origin check stops
  // another site's page from reading the streams. Programs that are not browsers send no
  // Origin.
  const std::string host(req[http::field::host]);
  if (!hosts_.empty() && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
    return false;
  }
  const auto origin = req.find(http::field::origin);
  return origin == req.end() || origin->value() == "http://" + host;
}

void viewer_server::impl::start_discovery() {
  threads_.start("discovery", [this](const std::atomic<bool>& stop) {
    std::string last;
    while (!stop) {
      std::vector<navo::stream_info> found;
      try {
        found = navo::find_streams(1.0);
      } catch (const navo::error& e) {
        // Out of descriptors, say: the list stays as it was until a find works again.
        report(std::string("discovery: ") + e.what());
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
        listed.push_back(s);
        known.emplace(s.uid(), std::move(s));
      }
      std::sort(listed.begin(), listed.end(), listed_before);
      auto streams = json::array();
      for (const auto& s : listed) streams.push_back(stream_entry(s));
      std::string message = dump({{"kind", "streams"}, {"streams", std::move(streams)}});
      {
        std::lock_guard<std::mutex> lock(known_mutex_);
        known_ = std::move(known);
      }
      if (message != last) {
        last = message;
        net::post(io_, [this, message = std::move(message)]() mutable { broadcast_streams(std::move(message)); });
      }
    }
  });
}

void viewer_server::impl::broadcast_streams(std::string message) {
  streams_message_ = std::move(message);
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& w) { return w.expired(); }),
                  sessions_.end());
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) session->send_control("streams", streams_message_, true);
  }
}

std::optional<navo::stream_info> viewer_server::impl::known_stream(const std::string& uid) {
  std::lock_guard<std::mutex> lock(known_mutex_);
  const auto it = known_.find(uid);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

viewer_server::viewer_server(viewer_options options, error_handler on_error)
    : impl_(std::make_shared<impl>(std::move(options), std::move(on_error))) {
  if (impl_->options_.stop_on_signals) {
    impl_->signals_.emplace(impl_->io_, SIGINT, SIGTERM);
    impl_->signals_->async_wait([this](beast::error_code ec, int signal) {
      if (ec) return;
      stop_signals::request(signal);  // for the command's exit status
      stop();
    });
  }
  accept_next(*impl_);
  impl_->start_discovery();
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

unsigned short viewer_server::port() const { return impl_->acceptor_.local_endpoint().port(); }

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

void viewer_server::stop() { impl_->io_.stop(); }

fs::path default_viewer_root() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("share") / "navo" / "viewer";
  return program.parent_path().parent_path() / "share" / "navo" / "viewer";
}

}  // namespace navo_cli
