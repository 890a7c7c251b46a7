#pragma once

// The web server behind `navo view`: it serves the page's files over HTTP and, on /ws, a
// WebSocket per page that lists the visible streams of one type and delivers the newest
// sample of the stream the page watches, one at a time as the page asks for them.
//
// Messages are JSON text frames. From the page:
//   {"op":"watch","uid":U}  {"op":"unwatch"}  {"op":"ready"}  {"op":"ping","id":N}
// To the page:
//   hello {server_clock, stream_type, version}    streams {streams: [...]}
//   declaration {uid, name, ..., desc}            state {uid, state, final, message}
//   sample {uid, seq, timestamp, local_timestamp, sent_at, received, lost, rate, values}
//   pong {id, server_clock}                       error {message}
// A page gets one sample after each watch and one more after each "ready"; a page that asks
// for none (a hidden tab) gets none, and the server keeps only the newest for it. A watch
// replaces the one before; a page switching faster than replaced watches stop gets the last
// one it asked for once they have. The description in a declaration is cut 64 levels down.

#include <filesystem>
#include <memory>
#include <string>

#include "background.hpp"

namespace navo_cli {

struct viewer_options {
  std::string address = "127.0.0.1";
  unsigned short port = 8470;          // 0: any free port
  std::string stream_type;             // "" lists every stream
  std::filesystem::path root;          // the page's files; must hold index.html
  std::string recording;               // a recording file to show instead of live streams
  bool stop_on_signals = false;        // SIGINT and SIGTERM end run()
};

class viewer_server {
 public:
  // Binds and listens. Throws std::runtime_error with a one-line message when the root
  // has no index.html or the address cannot be listened on.
  viewer_server(viewer_options options, error_handler on_error);
  viewer_server(const viewer_server&) = delete;
  viewer_server& operator=(const viewer_server&) = delete;
  // Stops the background threads, then closes every connection.
  ~viewer_server();

  // Returns the page's address, e.g. "http://127.0.0.1:8470/".
  std::string url() const;
  // Returns the port listened on (the one picked when options.port was 0).
  unsigned short port() const;

  // Serves until stop() (or a signal, when asked for); call from one thread.
  void run();
  // Makes run() return; safe from any thread.
  void stop();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

// Returns where an installed or built `navo` finds the page: share/navo/viewer beside the
// folder the program is in.
std::filesystem::path default_viewer_root();

}  // namespace navo_cli
