/*
 * Answers plain HTTP requests with files from one folder, and decides which requests deserve an
 * answer. respond() maps the target to a path through file_for_target(), reads the whole file into
 * memory and builds the reply; its errors go through plain_response(). request_guard works out the
 * accepted Host values once, from the bound endpoint, and allowed() compares against them.
 * respond() does not consult the guard, so a caller has to ask allowed() first and send
 * forbidden() on a false.
 */
#include "viewer/static_files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace navo_cli::viewer {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// The match is case-sensitive, so ".HTML" gets the binary fallback. The empty entry catches names
// without an extension.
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

http_response plain_response(const http_request& req, http::status status, std::string text) {
  http_response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace

// root must already be canonical, since the resolved path is compared with it below. Nothing is
// percent-decoded: "%2e" stays three literal characters.
std::optional<fs::path> file_for_target(const fs::path& root, std::string target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (target.back() == '/') target += "index.html";
  fs::path path = root;
  std::size_t start = 1;
  // For "/a/b" (size 4) this takes "a" from 1 to 2, then "b" from 3 to 4; start becomes 5 and the
  // loop ends.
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
  // Resolves symlinks, so a link leading out of root shows its real place to the comparison below;
  // a missing file sets ec.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // Compares whole path components: "/srv/page-old" does not count as inside "/srv/page".
  const auto mismatch = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (mismatch.first != root.end()) return std::nullopt;
  return real;
}

http_response forbidden(const http_request& req) {
  auto res = plain_response(req, http::status::forbidden, "not this server's page\n");
  res.keep_alive(false);
  return res;
}

http_response respond(const fs::path& root, const http_request& req) {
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
  // An empty file sets the fail bit on content, not on in, so it still gets a 200.
  if (!in) return plain(http::status::internal_server_error, "cannot read the file\n");

  http_response res{http::status::ok, req.version()};
  res.set(http::field::content_type, content_type(*file));
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = content.str();
  res.prepare_payload();
  // Cleared only after prepare_payload(), so HEAD reports the Content-Length a GET would.
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

request_guard::request_guard(const boost::asio::ip::tcp::endpoint& bound) {
  const std::string port = std::to_string(bound.port());
  const auto with_port = [&](const std::string& host) {
    hosts_.push_back(host + ":" + port);
    // Browsers leave the default port out of Host.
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

bool request_guard::allowed(const http_request& req) const {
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

}  // namespace navo_cli::viewer
