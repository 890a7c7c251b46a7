#pragma once

// What the viewer's parts share: the event loop and acceptor, the streams discovery found,
// the open pages, and the threads that pull streams for them. Private to tools/navo/viewer/.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "background.hpp"
#include "navo/stream_info.hpp"
#include "viewer/static_files.hpp"
#include "viewer/viewer_server.hpp"

namespace navo_cli {

namespace viewer {
class page_session;
class recording_source;
}  // namespace viewer

// What the acceptor, the pages and the puller threads of one viewer_server share: its
// io_context, the streams it knows and the threads it runs.
struct viewer::server_state {
  server_state(viewer_options options, error_handler on_error);
  ~server_state();

  void start_discovery();
  void broadcast_streams(std::string message);
  std::optional<navo::stream_info> known_stream(const std::string& uid);
  void report(const std::string& what) { on_error_(what); }

  viewer_options options_;
  error_handler on_error_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  // Paces accepting after a failure; accept_retry_ is the last pause, 0 after a success.
  boost::asio::steady_timer accept_timer_{io_};
  std::chrono::milliseconds accept_retry_{0};
  std::optional<boost::asio::signal_set> signals_;
  std::filesystem::path root_;
  std::optional<viewer::request_guard> guard_;
  // Set when the server shows a recording: then there is no discovery, and the page's
  // streams are the recorded ones.
  std::unique_ptr<viewer::recording_source> recording_;

  // Touched only on the io_context's thread.
  std::vector<std::weak_ptr<viewer::page_session>> sessions_;
  std::string streams_message_;

  // Written by the discovery thread, read when a page picks a stream.
  std::mutex known_mutex_;
  std::map<std::string, navo::stream_info> known_;

  // Last member: destroyed (stopped and joined) first, so no background thread posts to
  // io_ once it is gone.
  background_threads threads_;
};

}  // namespace navo_cli
