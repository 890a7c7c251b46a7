// The server behind `navo view`: its files over HTTP, and what a page gets over the WebSocket
// from a real outlet: the list, the declaration, samples one per "ready", and the end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "navo/navo.hpp"
#include "recording/values.hpp"
#include "recording/writer.hpp"
#include "support.hpp"
#include "viewer/series_watch.hpp"
#include "viewer/viewer_server.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using navo_test::unique_name;
using navo_test::wait_until;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A page folder with a file beside it that must never be served.
struct page_folder {
  page_folder() : base(folder.path()), root(base / "page") {
    write_file(root / "index.html", "<h1>page</h1>");
    write_file(root / "main.js", "export {};");
    write_file(root / "vendor" / "lib.js", "export const lib = 1;");
    write_file(root / ".hidden", "hidden");
    write_file(base / "secret.txt", "secret");
  }
  navo_test::temp_dir folder{"navo-view-test"};
  fs::path base;
  fs::path root;
};

// A server on a free loopback port, listing streams of one type only this test declares.
struct running_server {
  explicit running_server(const fs::path& root, std::string type = unique_name("ViewTest"))
      : stream_type(type) {
    navo_cli::viewer_options options;
    options.port = 0;
    options.root = root;
    options.stream_type = std::move(type);
    server.emplace(options, [this](const std::string& what) {
      std::lock_guard<std::mutex> lock(errors_mutex);
      errors.push_back(what);
    });
    thread = std::thread([this] { server->run(); });
  }
  ~running_server() {
    server->stop();
    thread.join();
    server.reset();
  }
  // Returns the reports so far that start with prefix ("" for all).
  std::vector<std::string> errors_of(const std::string& prefix = "") {
    std::lock_guard<std::mutex> lock(errors_mutex);
    std::vector<std::string> matching;
    for (const auto& e : errors) {
      if (e.rfind(prefix, 0) == 0) matching.push_back(e);
    }
    return matching;
  }
  std::string stream_type;
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  std::optional<navo_cli::viewer_server> server;
  std::thread thread;
};

struct http_reply {
  unsigned status;
  std::string content_type;
  std::string body;
};

// Sends one request as a browser would, with Host and, when given, Origin; upgrade asks for
// a WebSocket.
http_reply http_request(unsigned short port, http::verb method, const std::string& target,
                        std::string host = "", const std::string& origin = "",
                        bool upgrade = false) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  http::write(stream, req);
  if (upgrade) {
    // The server answers 101 and then speaks WebSocket; only the status line matters here.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> head;
    http::read_header(stream, buffer, head);
    return {head.get().result_int(), std::string(head.get()[http::field::content_type]), ""};
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

TEST(viewer_server, serves_the_page_files_and_nothing_beside_them) {
  page_folder folder;
  running_server s(folder.root);
  struct case_t {
    const char* target;
    unsigned status;
    const char* type;
    const char* body;
  };
  const case_t cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<h1>page</h1>"},
      {"/index.html?reload=1", 200, "text/html; charset=utf-8", "<h1>page</h1>"},
      // Module scripts load only with a JavaScript type.
      {"/vendor/lib.js", 200, "text/javascript; charset=utf-8", "export const lib = 1;"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/../secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/vendor/../../secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/.hidden", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/vendor", 404, "text/plain; charset=utf-8", "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = http_request(s.server->port(), http::verb::get, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(http_request(s.server->port(), http::verb::post, "/").status, 405u);
}

TEST(viewer_server, answers_only_its_own_page_and_names) {
  page_folder folder;
  running_server s(folder.root);
  const std::string port = std::to_string(s.server->port());
  const std::string self = "http://127.0.0.1:" + port;
  struct case_t {
    std::string host, origin;
    bool upgrade;
    unsigned status;
  };
  const case_t cases[] = {
      {"127.0.0.1:" + port, self, true, 101},
      {"localhost:" + port, "http://localhost:" + port, true, 101},
      {"127.0.0.1:" + port, "", true, 101},  // not a browser: no Origin
      // Another site's page in the same browser.
      {"127.0.0.1:" + port, "http://example.com", true, 403},
      {"127.0.0.1:" + port, "http://localhost:" + port, true, 403},
      {"127.0.0.1:" + port, "null", true, 403},
      // A DNS name rebound to this machine.
      {"attacker.example:" + port, "http://attacker.example:" + port, true, 403},
      {"attacker.example:" + port, "", false, 403},
      {"127.0.0.1:1", "", false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    EXPECT_EQ(http_request(s.server->port(), http::verb::get, c.upgrade ? "/ws" : "/", c.host,
                           c.origin, c.upgrade)
                  .status,
              c.status);
  }
}

TEST(viewer_server, refuses_to_start_without_a_page_or_a_port) {
  page_folder folder;
  const auto expect_failure = [](const navo_cli::viewer_options& options,
                                 const std::string& message) {
    try {
      navo_cli::viewer_server server(options, [](const std::string&) {});
      ADD_FAILURE() << "started anyway";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  navo_cli::viewer_options no_page;
  no_page.port = 0;
  no_page.root = folder.base / "nowhere";
  expect_failure(no_page,
                 "no viewer page in " + no_page.root.string() + " (index.html is missing)");

  running_server first(folder.root);
  navo_cli::viewer_options taken;
  taken.root = folder.root;
  taken.port = first.server->port();
  expect_failure(taken, "cannot listen on 127.0.0.1 port " + std::to_string(taken.port) +
                            ": bind: Address already in use");
}

// The page's side of the WebSocket: everything on one io_context, with a read always
// outstanding, so a test can wait for the next message of a kind with a deadline.
class page_client {
 public:
  explicit page_client(unsigned short port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    read_next();
  }

  void send(const json& message) {
    bool done = false;
    text_ = message.dump();
    ws_.async_write(net::buffer(text_), [&done](beast::error_code, std::size_t) { done = true; });
    while (!done) io_.run_one();
  }

  // Returns the next message of that kind, dropping the others before it, or nothing when
  // none comes within the timeout.
  std::optional<json> next(const std::string& kind, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!inbox_.empty()) {
        json m = std::move(inbox_.front());
        inbox_.pop_front();
        if (m["kind"] == kind) return m;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || closed_) return std::nullopt;
      io_.run_one_for(deadline - now);
    }
  }

  // Returns the first streams message that lists this uid.
  bool wait_listed(const std::string& uid) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto m = next("streams", 1s);
      if (!m) continue;
      for (const auto& s : (*m)["streams"]) {
        if (s["uid"] == uid) return true;
      }
    }
    return false;
  }

  void close() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed_ = true;
        return;
      }
      inbox_.push_back(json::parse(beast::buffers_to_string(buffer_.data())));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::deque<json> inbox_;
  std::string text_;
  bool closed_ = false;
};

// A stream of the server's type with two labelled channels; pushes {k, 2k} on demand.
struct watched_stream {
  explicit watched_stream(const std::string& type) : name(unique_name("view")) {
    navo::stream_info info(name, type, 2, 100.0, navo::channel_format_t::float32, name + "-source");
    auto channels = info.desc().append_child("channels");
    channels.append_child("channel").append_child_value("label", "a");
    channels.append_child("channel").append_child_value("label", "b");
    outlet.emplace(info);
    uid = outlet->info().uid();
  }
  void push(int k) {
    outlet->push_sample(std::vector<float>{static_cast<float>(k), 2.0f * static_cast<float>(k)});
  }

  std::string name;
  std::string uid;
  std::optional<navo::stream_outlet> outlet;
};

TEST(viewer_server, a_page_gets_the_declaration_then_one_sample_per_ready) {
  page_folder folder;
  running_server s(folder.root);
  watched_stream stream(s.stream_type);
  page_client page(s.server->port());
  const auto hello = page.next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["stream_type"], s.stream_type);
  ASSERT_TRUE(page.wait_listed(stream.uid));

  page.send({{"op", "watch"}, {"uid", stream.uid}});
  const auto declaration = page.next("declaration");
  ASSERT_TRUE(declaration);
  EXPECT_EQ((*declaration)["name"], stream.name);
  EXPECT_EQ((*declaration)["channel_count"], 2);
  const auto& channels = (*declaration)["desc"]["children"].at(0);
  EXPECT_EQ(channels["name"], "channels");
  EXPECT_EQ(channels["children"].at(1)["children"].at(0),
            json({{"name", "label"}, {"value", "b"}, {"children", json::array()}}));
  const auto live = page.next("state");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["state"], "live");

  ASSERT_TRUE(wait_until([&] { return stream.outlet->wait_for_consumers(0.1); }));
  stream.push(0);
  const auto first = page.next("sample");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["values"], json::array({0.0, 0.0}));
  EXPECT_EQ((*first)["seq"], 1);

  // Without a "ready" the page gets nothing more, however much is pushed...
  constexpr int last = 300;  // fewer than the 5 s the server's inlet holds at 100 Hz
  for (int k = 1; k <= last; ++k) stream.push(k);
  EXPECT_FALSE(page.next("sample", 700ms));

  // ...and each "ready" brings the newest sample, not the next one in line.
  int readies = 0;
  std::optional<json> sample;
  while (readies < 20) {
    page.send({{"op", "ready"}});
    ++readies;
    sample = page.next("sample");
    ASSERT_TRUE(sample);
    if ((*sample)["values"][0] == last) break;
  }
  EXPECT_EQ((*sample)["values"], json::array({last, 2 * last}));
  EXPECT_EQ((*sample)["seq"], 1 + readies);
  EXPECT_LT(readies, 20);
  EXPECT_EQ((*sample)["received"], last + 1);
  EXPECT_EQ((*sample)["lost"], 0);
  // Producer and server share the clock: the mapped stamp is close to the push.
  ASSERT_TRUE((*sample)["local_timestamp"].is_number());
  EXPECT_NEAR((*sample)["local_timestamp"].get<double>(), (*sample)["sent_at"].get<double>(), 5.0);
  EXPECT_TRUE(s.errors_of().empty());
}

TEST(column_decimator, keeps_each_channels_min_and_max_per_bucket) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct sample_t {
    double t;
    double a, b;
  };
  struct case_t {
    const char* what;
    std::vector<sample_t> samples;
    // start, count, min a, max a, min b, max b of each closed column, then of the open one
    std::vector<std::array<double, 6>> closed;
    std::array<double, 6> open;
  };
  const case_t cases[] = {
      {"one bucket", {{0.01, 1, -1}, {0.05, 3, -5}, {0.09, 2, nan}}, {}, {0.0, 3, 1, 3, -5, -1}},
      {"a sample on a boundary starts the next",
       {{0.05, 1, 1}, {0.1, 7, 0}, {0.15, -2, 4}},
       {{0.0, 1, 1, 1, 1, 1}},
       {0.1, 2, -2, 7, 0, 4}},
      {"a bucket with no sample is left out",
       {{0.01, 1, 1}, {0.35, 2, 2}},
       {{0.0, 1, 1, 1, 1, 1}},
       {0.3, 1, 2, 2, 2, 2}},
      {"a stamp that stepped back stays in the bucket being filled",
       {{0.25, 1, 1}, {0.18, 5, -5}},
       {},
       {0.2, 2, 1, 5, -5, 1}},
      {"a channel with no number keeps NaN", {{0.0, nan, 1}}, {}, {0.0, 1, nan, nan, 1, 1}},
  };
  const auto expect_column = [](const navo_cli::viewer::series_column& c,
                                const std::array<double, 6>& want) {
    EXPECT_NEAR(c.start, want[0], 1e-12);
    EXPECT_EQ(c.count, static_cast<std::uint32_t>(want[1]));
    const double got[] = {c.min[0], c.max[0], c.min[1], c.max[1]};
    for (int i = 0; i < 4; ++i) {
      if (std::isnan(want[2 + i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(got[i], want[2 + i]) << i;
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    navo_cli::viewer::column_decimator d(2, 0.1);
    for (const auto& s : c.samples) {
      const double values[] = {s.a, s.b};
      d.add(s.t, values);
    }
    const auto closed = d.take();
    ASSERT_EQ(closed.size(), c.closed.size());
    for (std::size_t i = 0; i < closed.size(); ++i) expect_column(closed[i], c.closed[i]);
    ASSERT_NE(d.open(), nullptr);
    expect_column(*d.open(), c.open);
    EXPECT_TRUE(d.take().empty()) << "taken columns are forgotten";
  }
}

TEST(viewer_server, a_plotted_stream_arrives_as_columns_on_the_servers_clock) {
  page_folder folder;
  running_server s(folder.root);
  watched_stream stream(s.stream_type);
  page_client page(s.server->port());
  ASSERT_TRUE(page.wait_listed(stream.uid));
  page.send({{"op", "plot"}, {"uid", stream.uid}, {"bucket", 0.25}});
  const auto declaration = page.next("declaration");
  ASSERT_TRUE(declaration);
  EXPECT_EQ((*declaration)["uid"], stream.uid);
  ASSERT_TRUE(wait_until([&] { return stream.outlet->wait_for_consumers(0.1); }));

  // 200 samples 1 ms apart in stamp, pushed at once: every one lands in a column, each column
  // holding the min and max of its samples, and together they hold all 200.
  const double start = navo::local_clock();
  for (int k = 0; k < 200; ++k) {
    stream.outlet->push_sample(std::vector<float>{static_cast<float>(k), -static_cast<float>(k)},
                               start + k * 0.001);
  }
  std::map<double, json> columns;  // by start: an open column comes again as it fills
  std::uint64_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received < 200 && std::chrono::steady_clock::now() < deadline) {
    const auto series = page.next("series", 2s);
    if (!series) continue;
    EXPECT_EQ((*series)["bucket"], 0.25);
    received = (*series)["received"].get<std::uint64_t>();
    for (const auto& c : (*series)["columns"]) columns[c[0].get<double>()] = c;
  }
  ASSERT_EQ(received, 200u);
  std::uint64_t counted = 0;
  double lowest = 1e9, highest = -1e9;
  for (const auto& [at, c] : columns) {
    // Same machine, so the correction is near zero: the columns sit at the stamps.
    EXPECT_NEAR(at, start, 0.6);
    EXPECT_NEAR(at / 0.25, std::round(at / 0.25), 1e-6)
        << "a column starts at a multiple of its length";
    counted += c[1].get<std::uint64_t>();
    lowest = std::min(lowest, c[2][0].get<double>());
    highest = std::max(highest, c[3][0].get<double>());
    EXPECT_EQ(c[2][0].get<double>(), -c[3][1].get<double>()) << "channel b is minus channel a";
  }
  EXPECT_EQ(counted, 200u);
  EXPECT_EQ(lowest, 0.0);
  EXPECT_EQ(highest, 199.0);

  page.send({{"op", "plot"}, {"uid", stream.uid}, {"bucket", 0}});
  const auto refused = page.next("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], "plot: bucket must be more than 0 seconds");
  page.send({{"op", "unplot"}, {"uid", stream.uid}});
  ASSERT_TRUE(wait_until([&] { return !stream.outlet->have_consumers(); }));
  EXPECT_TRUE(s.errors_of().empty());
}

TEST(viewer_server, a_private_stream_that_refuses_the_viewer_says_why_to_the_page_and_the_console) {
  page_folder folder;
  running_server s(folder.root);
  navo::security how;
  how.private_stream = true;
  how.key_file = (folder.base / "outlet").string();
  navo::write_key_files(how.key_file, how.key_file + ".pub");
  how.allow_list_file = how.key_file + ".pub";  // only the outlet's own key
  const std::string name = unique_name("view-private");
  navo::stream_outlet outlet(navo::stream_info(name, s.stream_type, 1, 10.0), how);
  const std::string uid = outlet.info().uid();
  page_client page(s.server->port());
  ASSERT_TRUE(page.wait_listed(uid));
  const std::string why =
      "stream with uid '" + uid +
      "' is private and did not let this consumer in (stream_inlet::info: the stream "
      "is private and this consumer has no key pair (set NAVO_KEY_FILE))";
  for (const char* op : {"watch", "plot"}) {
    SCOPED_TRACE(op);
    page.send({{"op", op}, {"uid", uid}, {"bucket", 0.1}});
    std::optional<json> state;
    while ((state = page.next("state")) && (*state)["state"] == "connecting") {
    }
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["state"], "refused");
    EXPECT_EQ((*state)["final"], true);
    EXPECT_EQ((*state)["message"], why);
  }
  ASSERT_TRUE(wait_until([&] { return s.errors_of().size() == 2; }));
  EXPECT_EQ(s.errors_of(), (std::vector<std::string>{why, why}));
}

TEST(viewer_server, a_recording_answers_from_the_file_on_the_recorders_clock) {
  page_folder folder;
  // Two streams: 1000 samples of {k, -k} stamped 100.000, 100.010, ... on a producer clock
  // 5 s behind the recorder's, with 20 samples lost after position 499; and markers.
  const fs::path file = folder.base / "session.navo";
  {
    recording::writer w(file, false, {"lab-host", "1.0", "navo record session.navo", 90.0});
    navo::stream_info numbers_info("forces", "Force", 2, 100.0, navo::channel_format_t::float32,
                                   "plate-1");
    const auto numbers = w.add_stream({"forces", "Force", 2, 100.0, "float32", "plate-1",
                                       "uid-forces", "h", numbers_info.as_xml()});
    navo::stream_info marks_info("marks", "Markers", 1, 0.0, navo::channel_format_t::string,
                                 "marks-1");
    const auto marks = w.add_stream(
        {"marks", "Markers", 1, 0.0, "string", "marks-1", "uid-marks", "h", marks_info.as_xml()});
    w.add_clock_offset(numbers, 101.0, 5.0, 0.001);
    w.add_clock_offset(marks, 101.0, 5.0, 0.001);
    w.add_event(numbers, 105.0, recording::event_kind::found, 0, 0, "uid-forces");
    w.add_event(numbers, 110.2, recording::event_kind::samples_lost, 520, 20, "");
    for (std::int64_t p = 0; p < 1020; ++p) {
      if (p >= 500 && p < 520) continue;
      const float values[] = {static_cast<float>(p), -static_cast<float>(p)};
      w.add_sample(numbers, p, 100.0 + 0.01 * static_cast<double>(p), values, sizeof values);
    }
    for (std::int64_t p = 0; p < 3; ++p) {
      const std::string blob = recording::pack_text({"mark " + std::to_string(p)});
      w.add_sample(marks, p, 101.0 + static_cast<double>(p), blob.data(), blob.size());
    }
    w.close(120.0);
  }
  navo_cli::viewer_options options;
  options.port = 0;
  options.root = folder.root;
  options.recording = file.string();
  std::vector<std::string> errors;
  navo_cli::viewer_server server(options, [&errors](const std::string& e) { errors.push_back(e); });
  std::thread thread([&server] { server.run(); });
  {
    page_client page(server.port());
    const auto rec = page.next("recording");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["host"], "lab-host");
    EXPECT_NEAR((*rec)["start"].get<double>(), 105.0, 1e-9);
    EXPECT_NEAR((*rec)["end"].get<double>(), 115.19, 1e-9);
    ASSERT_EQ((*rec)["events"].size(), 2u);
    EXPECT_EQ((*rec)["events"][1]["kind"], "samples_lost");
    EXPECT_EQ((*rec)["events"][1]["count"], 20);
    const auto listed = page.next("streams");
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["streams"].size(), 2u);
    EXPECT_EQ((*listed)["streams"][0]["uid"], "uid-forces");

    page.send({{"op", "watch"}, {"uid", "uid-forces"}});
    const auto declaration = page.next("declaration");
    ASSERT_TRUE(declaration);
    EXPECT_EQ((*declaration)["uid"], "uid-forces");
    EXPECT_EQ((*page.next("state"))["state"], "recorded");

    // The sample at a time is the last one recorded at or before it, on the recorder's clock.
    struct seek_case {
      double t;
      json values;  // [] before the first sample
    };
    const seek_case seeks[] = {{104.0, json::array()},
                               {105.0, {0.0, -0.0}},
                               {107.345, {234.0, -234.0}},
                               {110.15, {499.0, -499.0}},  // inside the lost stretch
                               {200.0, {1019.0, -1019.0}}};
    for (const auto& c : seeks) {
      SCOPED_TRACE(c.t);
      page.send({{"op", "seek"}, {"uid", "uid-forces"}, {"t", c.t}});
      const auto sample = page.next("sample");
      ASSERT_TRUE(sample);
      EXPECT_EQ((*sample)["values"], c.values);
      if (!c.values.empty()) {
        EXPECT_LE((*sample)["local_timestamp"].get<double>(), c.t);
      }
    }

    // A stretch as columns of 1 s: each holds its samples' min and max, the lost ones absent.
    page.send(
        {{"op", "range"}, {"uid", "uid-forces"}, {"from", 109.0}, {"to", 111.0}, {"bucket", 1.0}});
    const auto range = page.next("series");
    ASSERT_TRUE(range);
    EXPECT_EQ((*range)["from"], 109.0);
    EXPECT_EQ((*range)["to"], 111.0);
    const auto& columns = (*range)["columns"];
    ASSERT_EQ(columns.size(), 3u);  // [109, 110), [110, 111) and the sample at 111 itself
    EXPECT_EQ(columns[0], json::parse("[109, 100, [400, -499], [499, -400]]"));
    EXPECT_EQ(columns[1], json::parse("[110, 80, [520, -599], [599, -520]]"));
    EXPECT_EQ(columns[2][1], 1);

    page.send(
        {{"op", "range"}, {"uid", "uid-marks"}, {"from", 105.0}, {"to", 107.5}, {"bucket", 0.5}});
    const auto marks = page.next("series");
    ASSERT_TRUE(marks);
    EXPECT_EQ((*marks)["events"], json::parse(R"([[106, "mark 0"], [107, "mark 1"]])"));

    page.send({{"op", "seek"}, {"uid", "nobody"}, {"t", 106.0}});
    EXPECT_TRUE(page.next("error"));
  }
  server.stop();
  thread.join();
  EXPECT_TRUE(errors.empty());
}

TEST(viewer_server, answers_pings_with_its_clock) {
  page_folder folder;
  running_server s(folder.root);
  page_client page(s.server->port());
  page.send({{"op", "ping"}, {"id", 7}});
  const auto pong = page.next("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], 7);
  EXPECT_NEAR((*pong)["server_clock"].get<double>(), navo::local_clock(), 1.0);

  page.send({{"op", "dance"}});
  EXPECT_TRUE(page.next("error"));
}

TEST(viewer_server, tells_the_page_when_its_stream_ends) {
  page_folder folder;
  running_server s(folder.root);
  watched_stream stream(s.stream_type);
  page_client page(s.server->port());
  ASSERT_TRUE(page.wait_listed(stream.uid));
  page.send({{"op", "watch"}, {"uid", stream.uid}});
  ASSERT_TRUE(page.next("declaration"));
  ASSERT_TRUE(wait_until([&] { return stream.outlet->wait_for_consumers(0.1); }));
  stream.outlet.reset();
  std::optional<json> state;
  do {
    state = page.next("state");
  } while (state && (*state)["state"] != "ended");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["uid"], stream.uid);
}

TEST(viewer_server, lets_go_of_the_stream_when_the_page_goes_away) {
  page_folder folder;
  running_server s(folder.root);
  watched_stream stream(s.stream_type);
  {
    page_client page(s.server->port());
    ASSERT_TRUE(page.wait_listed(stream.uid));
    page.send({{"op", "watch"}, {"uid", stream.uid}});
    ASSERT_TRUE(page.next("declaration"));
    ASSERT_TRUE(wait_until([&] { return stream.outlet->have_consumers(); }));
    page.close();
  }
  EXPECT_TRUE(wait_until([&] { return !stream.outlet->have_consumers(); }));
}

// Returns how many threads this process runs now.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(viewer_server, a_page_switching_streams_fast_holds_few_threads) {
  page_folder folder;
  running_server s(folder.root);
  watched_stream stream(s.stream_type);
  page_client page(s.server->port());
  ASSERT_TRUE(page.wait_listed(stream.uid));
  const std::size_t before = thread_count();
  // Each watch of a stream nobody declares keeps its thread looking for half a second.
  for (int i = 0; i < 200; ++i) page.send({{"op", "watch"}, {"uid", unique_name("nowhere")}});
  page.send({{"op", "ping"}, {"id", 1}});
  ASSERT_TRUE(page.next("pong"));  // every watch before it has been handled
  // A watch that said it finished is still leaving its thread for a moment; 200 piled up
  // would live for half a second each.
  EXPECT_TRUE(wait_until([&] { return thread_count() <= before + 2; }, 100ms))
      << thread_count() << " threads, " << before << " before";
  // The last watch asked for is the one that runs, once the others have stopped.
  page.send({{"op", "watch"}, {"uid", stream.uid}});
  const auto declaration = page.next("declaration", 20s);
  ASSERT_TRUE(declaration);
  EXPECT_EQ((*declaration)["uid"], stream.uid);
}

// Holds every free descriptor of this process until released, by lowering its limit to just
// above those in use and filling the rest.
class descriptor_hoard {
 public:
  descriptor_hoard() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~descriptor_hoard() { release(); }
  void release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  std::size_t held() const { return held_.size(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(viewer_server, out_of_descriptors_it_backs_off_and_serves_again_after) {
  page_folder folder;
  running_server s(folder.root);
  net::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // before the hoard: connecting needs no new descriptor
  descriptor_hoard hoard;
  ASSERT_GT(hoard.held(), 0u);
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.server->port()));
  // The connection waits in the backlog; accepting it fails for want of a descriptor.
  ASSERT_TRUE(wait_until([&] { return !s.errors_of("accept: ").empty(); }));
  EXPECT_EQ(s.errors_of("accept: ").front(), "accept: Too many open files; trying again in 10 ms");
  // Retrying with pauses that double, not at once: within half a second a handful of tries
  // (10 + 20 + 40 + ... ms), where a loop without pauses tries thousands of times.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(s.errors_of("accept: ").size(), 8u);
  hoard.release();

  beast::tcp_stream stream(std::move(client));
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(s.server->port()));
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "<h1>page</h1>");
}

}  // namespace
