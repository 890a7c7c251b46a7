#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>

#include "commands.hpp"
#include "viewer_server.hpp"

namespace po = boost::program_options;

namespace navo_cli {

int run_view(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  options.add_options()
      ("address", po::value<std::string>()->value_name("IP")->default_value("127.0.0.1"),
       "the address to listen on; 0.0.0.0 lets other machines in")
      ("port", po::value<unsigned short>()->value_name("PORT")->default_value(8470),
       "the port to listen on; 0 picks a free one")
      ("type", po::value<std::string>()->value_name("TYPE")->default_value("Mocap"),
       "the stream type the page lists (\"\" for every stream)")
      ("root", po::value<std::string>()->value_name("DIR"),
       "serve the page from DIR instead of the installed one");
  po::variables_map vm;
  if (!parse_command_line(args, options, {},
                          "navo view [--address IP] [--port PORT] [--type TYPE] [--root DIR]",
                          "Serve a page that lists the visible Mocap streams and draws the people\n"
                          "of the one picked, live, in 3D. Runs until interrupted.",
                          out, vm)) {
    return exit_ok;
  }
  viewer_options opt;
  opt.address = vm["address"].as<std::string>();
  opt.port = vm["port"].as<unsigned short>();
  opt.stream_type = vm["type"].as<std::string>();
  opt.root = vm.count("root") != 0 ? std::filesystem::path(vm["root"].as<std::string>()) : default_viewer_root();
  opt.stop_on_signals = true;

  std::mutex err_mutex;
  std::optional<viewer_server> server;
  try {
    server.emplace(opt, [&err, &err_mutex](const std::string& what) {
      std::lock_guard<std::mutex> lock(err_mutex);
      err << "navo view: " << what << std::endl;
    });
  } catch (const std::runtime_error& e) {
    throw command_failed(e.what());
  }
  if (!std::filesystem::exists(opt.root / "vendor" / "three" / "build" / "three.module.js")) {
    err << "navo view: " << (opt.root / "vendor").string()
        << " lacks three.js, so the page cannot draw; run `npm ci` in viewer/ and build again\n";
  }
  out << "navo view: serving " << server->url() << " (Ctrl-C stops)" << std::endl;
  server->run();
  return exit_ok;
}

}  // namespace navo_cli
