#include <exception>
#include <ostream>

#include <boost/program_options.hpp>

#include "cli.hpp"
#include "commands.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

const char* const program_usage =
    "Usage: navo COMMAND [OPTIONS]\n"
    "\n"
    "Find, inspect and watch the streams visible from this machine.\n"
    "\n"
    "Commands:\n"
    "  list   every visible stream as a table\n"
    "  show   one stream's declaration and description document\n"
    "  echo   one stream's live samples, one per line\n"
    "  view   serve a page that draws Mocap streams' skeletons live\n"
    "  keygen write a key pair for private streams\n"
    "\n"
    "Run `navo COMMAND --help` for a command's options.\n"
    "Exit status: 0 on success, 1 when nothing matched in time or the stream failed, 2 on a\n"
    "usage error.\n";

struct command {
  const char* name;
  int (*run)(const arguments&, std::ostream&, std::ostream&);
};
const command commands[] = {
    {"list", run_list}, {"show", run_show}, {"echo", run_echo}, {"view", run_view},
    {"keygen", run_keygen}};

}  // namespace

bool parse_command_line(const arguments& args, const po::options_description& options,
                        const po::positional_options_description& positional, const char* usage,
                        const char* summary, std::ostream& out, po::variables_map& vm) {
  po::options_description help;
  help.add_options()("help,h", "print this help and exit");
  po::options_description all;
  all.add(options).add(help);
  try {
    po::store(po::command_line_parser(args).options(all).positional(positional).run(), vm);
    if (vm.count("help") != 0) {
      out << "Usage: " << usage << "\n\n" << summary << "\n\n" << all;
      return false;
    }
    po::notify(vm);
  } catch (const po::error& e) {
    throw usage_error(e.what());
  }
  return true;
}

int run(const arguments& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << program_usage;
    return exit_usage;
  }
  const std::string& name = args.front();
  if (name == "--help" || name == "-h" || name == "help") {
    out << program_usage;
    return exit_ok;
  }
  if (name == "--version") {
    out << "navo " << navo::library_version() << '\n';
    return exit_ok;
  }
  for (const auto& c : commands) {
    if (name != c.name) continue;
    const arguments rest(args.begin() + 1, args.end());
    try {
      return c.run(rest, out, err);
    } catch (const usage_error& e) {
      err << "navo " << name << ": " << e.what() << "\nTry 'navo " << name << " --help'.\n";
      return exit_usage;
    } catch (const command_failed& e) {
      err << "navo " << name << ": " << e.what() << '\n';
      return exit_failed;
    } catch (const std::exception& e) {
      // Library failures (bad settings, sockets that will not open) end the command too.
      err << "navo " << name << ": " << e.what() << '\n';
      return exit_failed;
    }
  }
  err << "navo: unknown command '" << name << "'\nRun 'navo --help' for the list of commands.\n";
  return exit_usage;
}

}  // namespace navo_cli
