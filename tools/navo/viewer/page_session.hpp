#pragma once

// One page's WebSocket: the page protocol (docs/viewer-protocol.md). The page watches one
// stream for the 3D view, a sample at a time as it asks, and plots other streams, whose
// columns the server sends as they fill. Every member runs on the io_context's thread; the
// pullers reach a session only through posted handlers that hold a weak pointer.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "viewer/series_watch.hpp"
#include "viewer/server_state.hpp"
#include "viewer/stream_watch.hpp"

namespace navo_cli::viewer {

class page_session : public std::enable_shared_from_this<page_session> {
 public:
  page_session(boost::asio::ip::tcp::socket&& socket, server_state& server);

  // Answers the page's upgrade request and starts reading its messages.
  void start(http_request req);
  // Queues a message for the page under key. With coalesce, it replaces a waiting one with
  // the same key.
  void send_control(const std::string& key, std::string text, bool coalesce);
  void close();

 private:
  struct plot {
    std::unique_ptr<series_watch> watch;
    std::uint64_t generation = 0;
  };

  void on_accept(boost::beast::error_code ec);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t);
  void handle(const std::string& text);
  // The ops of a page looking at a recording; returns false for one it shares with live.
  bool handle_recorded(const std::string& op, const nlohmann::json& message);
  void unwatch();
  void watch(const std::string& uid);
  void on_puller_finished();
  void start_plot(const std::string& uid, double bucket);
  void stop_plot(const std::string& uid);
  // Returns callbacks for a puller whose reports count while generation is current.
  watch_callbacks callbacks_for(const std::string& uid, const std::string& key_suffix,
                                bool for_plot, std::uint64_t generation);
  bool current(bool for_plot, const std::string& uid, std::uint64_t generation) const;
  void pump();
  void on_write(boost::beast::error_code ec, std::size_t);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  server_state& server_;
  boost::beast::flat_buffer in_;
  std::deque<std::pair<std::string, std::string>> control_;
  std::string out_;
  bool open_ = false;
  bool writing_ = false;
  bool page_ready_ = false;
  std::uint64_t generation_ = 0;       // of the watch
  std::uint64_t plot_generation_ = 0;  // of the newest plot
  std::uint64_t samples_sent_ = 0;
  std::unique_ptr<stream_watch> watch_;
  // Puller threads started for this page that have not returned yet: the watch's and the
  // plots'.
  int pullers_ = 0;
  int plot_pullers_ = 0;
  // The watch asked for while the page's watch pullers were all still running.
  std::optional<std::string> pending_watch_;
  std::map<std::string, plot> plots_;
  // Plots with a batch waiting, in the order they signalled; each is sent in turn.
  std::deque<std::string> plots_ready_;
};

}  // namespace navo_cli::viewer
