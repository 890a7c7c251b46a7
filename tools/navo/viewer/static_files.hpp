#pragma once

// What the viewer serves over plain HTTP: the page's files from one folder, and the check
// that a request comes from this server's own page and names this server.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace navo_cli::viewer {

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// Returns the file under root that target names, or nothing when it names none. Only plain
// segments are followed: no "..", no hidden files, and the result must stay inside root.
std::optional<std::filesystem::path> file_for_target(const std::filesystem::path& root,
                                                     std::string target);

// Returns the answer to a GET or HEAD of a file under root: the file, 404 or 405.
http_response respond(const std::filesystem::path& root, const http_request& req);

// Returns the 403 a request from elsewhere gets; it closes the connection.
http_response forbidden(const http_request& req);

// The Host values a request may carry and the Origin a browser's request must then have.
class request_guard {
 public:
  // For a server listening on bound: its address and port, and on loopback the usual names
  // of this machine. Bound to every address, any name may lead here and Host is not checked.
  explicit request_guard(const boost::asio::ip::tcp::endpoint& bound);

  // Returns true when a request may be served: its Host is a name this server answers to, and
  // a browser's Origin, when it sends one, is this server's own page.
  bool allowed(const http_request& req) const;

 private:
  std::vector<std::string> hosts_;
};

}  // namespace navo_cli::viewer
