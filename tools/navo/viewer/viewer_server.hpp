#pragma once

// The web server behind `navo view`: it serves the page's files over HTTP and, on /ws, a
// WebSocket per page (docs/viewer-protocol.md) that lists the visible streams, delivers the
// newest sample of the stream the page watches one at a time as the page asks, and the
// streams it plots as min/max columns. Given a recording, it answers from the file instead.
//
// The parts, in tools/navo/viewer/: static_files (the page's files and the Host/Origin
// check), page_session (the page protocol), stream_watch and series_watch (the puller
// threads), recording_source (a recording's answers), server (the acceptor and discovery).

#include <filesystem>
#include <memory>
#include <string>

#include "background.hpp"

namespace navo_cli {

namespace viewer {
struct server_state;
}

struct viewer_options {
  std::string address = "127.0.0.1";
  unsigned short port = 8470;    // 0: any free port
  std::string stream_type;       // "" lists every stream
  std::filesystem::path root;    // the page's files; must hold index.html
  std::string recording;         // a recording file to show instead of live streams
  bool stop_on_signals = false;  // SIGINT and SIGTERM end run()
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

 private:
  std::shared_ptr<viewer::server_state> impl_;
};

// Returns where an installed or built `navo` finds the page: share/navo/viewer beside the
// folder the program is in.
std::filesystem::path default_viewer_root();

}  // namespace navo_cli
