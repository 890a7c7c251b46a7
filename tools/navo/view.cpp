/*
 * Runs `navo view`: it parses the options, looks up the one live stream to open on if one was
 * named, fills a viewer_options and runs a viewer_server until it stops. The option checks and the
 * lookup come before the server is built, so a contradictory option or a stream that cannot be
 * resolved ends the command with no server started. The uid found goes only into the printed
 * address, as a query; it is not among the options handed to the server. Bad usage and a server
 * that cannot start both leave as exceptions.
 */
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>

#include "commands.hpp"
#include "format.hpp"
#include "select.hpp"
#include "viewer/viewer_server.hpp"

namespace po = boost::program_options;

namespace navo_cli {

namespace {

// Returns text with every byte outside the unreserved set as %XX, for a query value.
std::string url_encoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // Bytes are taken as unsigned because std::isalnum is undefined for negative values other than
  // EOF, and because c >> 4 must stay within 0 to 15 to index hex.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High half first: '/' is 0x2F, so 2 and then 15 are looked up, giving %2F. A UTF-8
      // character of several bytes becomes one such group per byte.
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}

}  // namespace

int run_view(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()("address",
                        po::value<std::string>()->value_name("IP")->default_value("127.0.0.1"),
                        "the address to listen on; 0.0.0.0 lets other machines in")(
      "port", po::value<unsigned short>()->value_name("PORT")->default_value(8470),
      "the port to listen on; 0 picks a free one")(
      "type", po::value<std::string>()->value_name("TYPE")->default_value("", "every type"),
      "list only streams of this type")("root", po::value<std::string>()->value_name("DIR"),
                                        "serve the page from DIR instead of the installed one")(
      "stream", po::value<std::string>()->value_name("NAME"),
      "open the page on the stream of this name")("uid",
                                                  po::value<std::string>()->value_name("UID"),
                                                  "open the page on the stream with this uid")(
      "source-id", po::value<std::string>()->value_name("ID"),
      "open the page on the stream with this source id")(
      "wait", po::value<double>()->value_name("SECONDS")->default_value(2.0, "2"),
      "how long to look for the stream given by --stream, --uid or --source-id")(
      "file", po::value<std::string>()->value_name("FILE"), "a recording to show on a timeline");
  // A bare argument is stored as `file`, so FILE and --file FILE look the same below.
  po::positional_options_description positional;
  positional.add("file", 1);
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo view [FILE] [--address IP] [--port PORT] [--type TYPE] [--root DIR]\n"
          "                 [--stream NAME | --uid UID | --source-id ID]\n"
          "                 [--wait SECONDS] [--help] [--version]",
          "Serve a page that lists the visible streams, draws the people of a Mocap\n"
          "stream live in 3D and plots the channels of any stream over time. With\n"
          "--stream, --uid or --source-id the page opens on that stream (its address\n"
          "ends in ?uid=UID). With FILE, a recording of `navo record`, the page shows\n"
          "its streams on the recording's clock, on a timeline to play and scrub.\n"
          "Runs until Ctrl-C (status 130) or SIGTERM (143).",
          out, vm)) {
    return exit_ok;
  }
  // file, stream, uid, source-id and root have no default, so count tells whether they were given.
  // address, port, type and wait have a value even when left out.
  const bool recorded = vm.count("file") != 0;
  if (recorded && vm.count("stream") + vm.count("uid") + vm.count("source-id") > 0) {
    throw usage_error("a recording is shown whole: FILE takes no --stream, --uid or --source-id");
  }
  stop_signals::request(0);  // the server's own signal handling records the one that ends it
  std::string page_query;
  if (vm.count("stream") + vm.count("uid") + vm.count("source-id") > 1) {
    throw usage_error("name one stream: --stream NAME, --uid UID or --source-id ID");
  }
  if (vm.count("stream") + vm.count("uid") + vm.count("source-id") == 1) {
    stream_selector selector;
    // The property is spelled source_id but the option source-id, so the two are chosen
    // separately; both choices must test the options in the same order.
    selector.property = vm.count("stream") ? "name" : vm.count("uid") ? "uid" : "source_id";
    selector.value = vm[vm.count("stream") ? "stream"
                        : vm.count("uid")  ? "uid"
                                           : "source-id"]
                         .as<std::string>();
    selector.wait_seconds = vm["wait"].as<double>();
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // negative numbers. Zero is accepted.
    if (!(selector.wait_seconds >= 0.0))
      throw bad_number("wait", format_number(selector.wait_seconds));
    // Whichever option named the stream, the address carries its uid. Encoding keeps characters
    // such as & or # from ending the query value early.
    page_query = "?uid=" + url_encoded(resolve(selector).uid());
  }
  viewer_options opt;
  opt.address = vm["address"].as<std::string>();
  opt.port = vm["port"].as<unsigned short>();
  opt.stream_type = vm["type"].as<std::string>();
  opt.root = vm.count("root") != 0 ? std::filesystem::path(vm["root"].as<std::string>())
                                   : default_viewer_root();
  opt.stop_on_signals = true;
  if (recorded) opt.recording = vm["file"].as<std::string>();

  // Declared before the server so that it is destroyed after it: the callback below keeps a
  // reference to it. The lock keeps messages reported from different threads from mixing.
  std::mutex err_mutex;
  // An optional lets the server be built inside the try block and outlive it. Only construction
  // errors are turned into command_failed; what run() throws passes through unchanged.
  std::optional<viewer_server> server;
  try {
    server.emplace(opt, [&err, &err_mutex](const std::string& what) {
      std::lock_guard<std::mutex> lock(err_mutex);
      err << "navo view: " << what << std::endl;
    });
  } catch (const std::runtime_error& e) {
    throw command_failed(e.what());
  }
  // Without three.js there is only this warning, and the server still runs.
  if (!std::filesystem::exists(opt.root / "vendor" / "three" / "build" / "three.module.js")) {
    err << "navo view: " << (opt.root / "vendor").string()
        << " lacks three.js, so the page cannot draw; run `npm ci` in viewer/ and build again\n";
  }
  // std::endl flushes, so the address is visible, even through a pipe, before run() blocks.
  out << "navo view: serving " << server->url() << page_query << " (Ctrl-C stops)" << std::endl;
  server->run();
  // With no signal recorded the run ended by itself and counts as a success; otherwise the status
  // tells which signal it was, such as 130 for Ctrl-C.
  return stop_signals::requested() ? stop_signals::exit_status() : exit_ok;
}

}  // namespace navo_cli
