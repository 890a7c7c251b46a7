/*
 * Dispatches the program's first argument to the function for that command and turns the standard
 * exceptions it throws into a message and an exit status. run looks the name up in the commands
 * table and passes on the remaining arguments; a command function such as run_list calls
 * parse_command_line, which fills the option map or answers --help and --version itself. Boost's
 * parsing errors are rewritten there as usage_error, with wording drawn from number_ranges and
 * from the known option names, and run prints them.
 */
#include <algorithm>
#include <exception>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>

#include "cli.hpp"
#include "commands.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"
#include "suggest.hpp"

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
    "  hz     one stream's rate, intervals, latency and losses as received\n"
    "  view   serve a page that draws Mocap streams' skeletons live\n"
    "  record record streams into a file, every sample on one clock\n"
    "  info   what a recording holds\n"
    "  export a recording's streams as CSV, MATLAB or BVH files\n"
    "  play   publish a recording's streams as live streams again\n"
    "  osc    send a stream as OSC, or publish the OSC that arrives as a stream\n"
    "  keygen write a key pair for private streams\n"
    "  help   a command's options: navo help COMMAND\n"
    "\n"
    "Every command takes --help and --version.\n"
    "Exit status: 0 on success, 1 when nothing matched in time or the stream failed, 2 on a\n"
    "usage error, 130 after Ctrl-C and 143 after SIGTERM.\n";

struct command {
  const char* name;
  int (*run)(const arguments&, std::ostream&, std::ostream&);
};
// run searches this table and also offers its names as suggestions, so a command added here can be
// called at once; program_usage lists the commands separately.
const command commands[] = {{"list", run_list}, {"show", run_show},     {"echo", run_echo},
                            {"hz", run_hz},     {"view", run_view},     {"record", run_record},
                            {"info", run_info}, {"export", run_export}, {"play", run_play},
                            {"osc", run_osc},   {"keygen", run_keygen}};

// What each number option takes, for the message when a value is not that.
const std::pair<const char*, const char*> number_ranges[] = {
    {"wait", "a number of seconds, 0 or more"},
    {"timeout", "a number of seconds, more than 0"},
    {"count", "a whole number from 1 to 9223372036854775807"},
    {"every", "a whole number from 1 to 9223372036854775807"},
    {"reports", "a whole number from 1 to 9223372036854775807"},
    {"window", "a whole number of samples from 2 to 100000"},
    {"port", "a port number from 0 to 65535"},
    {"from", "a number of seconds into the recording, 0 or more"},
    {"to", "a number of seconds into the recording, 0 or more"},
    {"listen", "a port number from 0 to 65535"},
};

// Returns the value given to --option on the command line ("" when it cannot be told).
std::string given_value(const arguments& args, const std::string& option) {
  // Searches the arguments as typed and takes the first exact "--wait 5" or "--wait=5". An
  // abbreviation such as "--wai", which Boost accepts by default, is not found and gives "".
  const std::string flag = "--" + option;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind(flag + "=", 0) == 0) return args[i].substr(flag.size() + 1);
  }
  return std::string();
}

// Returns the option's name as written, "--wait", from the parser's "wait" or "--wait".
std::string option_text(std::string name) {
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  return "--" + name;
}

// Prints the options one a line: "  --wait SECONDS   how long ... (default 2)".
void print_options(std::ostream& out, const po::options_description& options) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const auto& option : options.options()) {
    std::string left = "--" + option->long_name();
    std::string right = option->description();
    // The value's name as declared, "SECONDS (=2)" when it has a default.
    const std::string value = option->semantic()->name();
    if (option->semantic()->max_tokens() > 0) {
      const auto open = value.find(" (=");
      left += " " + value.substr(0, open);
      if (open != std::string::npos) {
        // Cuts the default out of Boost's text: in "SECONDS (=2)" open is 7 and the size 12, so
        // one character from position 10 is taken, "2". The 4 covers the three characters of " (="
        // and the closing parenthesis.
        right += " (default " + value.substr(open + 3, value.size() - open - 4) + ")";
      }
    }
    if (option->long_name() == "help") left = "-h, --help";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  out << "Options:\n";
  for (const auto& [left, right] : lines) {
    out << "  " << left << std::string(width - left.size() + 3, ' ') << right << '\n';
  }
}

std::string program_version() {
  return std::string("navo ") + navo::library_version();
}

}  // namespace

// run puts "navo COMMAND: " in front itself, so a leading "navo: " would otherwise be repeated in
// the middle of the line. Other messages come back unchanged.
std::string without_library_prefix(const std::string& message) {
  const std::string prefix = "navo: ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

std::string number_range(const std::string& option) {
  for (const auto& [name, range] : number_ranges) {
    if (option == name) return range;
  }
  return "a number";
}

// The option must be declared as long long and hold a value, since as() throws for any other type.
// Values below 1 are refused before the cast, so a negative number cannot wrap to a huge count.
std::uint64_t positive_count(const po::variables_map& vm, const char* option) {
  const auto value = vm[option].as<long long>();
  if (value < 1) throw bad_number(option, std::to_string(value));
  return static_cast<std::uint64_t>(value);
}

// Builds the error for the caller to throw, as in "--count takes a whole number from 1 to
// 9223372036854775807, not '0'".
usage_error bad_number(const std::string& option, const std::string& value) {
  return usage_error("--" + option + " takes " + number_range(option) + ", not '" + value + "'");
}

// Returns true when the command should go on, and false when help or the version was printed and
// the caller has only to return success. After true, vm holds defaults as well as given values,
// which is why run_list can read wait without checking for it.
bool parse_command_line(const arguments& args, const po::options_description& options,
                        const po::positional_options_description& positional, const char* usage,
                        const char* summary, std::ostream& out, po::variables_map& vm) {
  po::options_description common;
  common.add_options()("help,h", "print this help and exit")("version",
                                                             "print the version and exit");
  po::options_description all;
  all.add(options).add(common);
  try {
    po::store(po::command_line_parser(args).options(all).positional(positional).run(), vm);
    if (vm.count("help") != 0) {
      out << "Usage: " << usage << "\n\n" << summary << "\n\n";
      print_options(out, all);
      return false;
    }
    if (vm.count("version") != 0) {
      out << program_version() << '\n';
      return false;
    }
    // Comes after the help and version checks because notify is where Boost enforces required
    // options; "--help" alone must not fail for a missing one.
    po::notify(vm);
  } catch (const po::unknown_option& e) {
    std::vector<std::string> known;
    for (const auto& option : all.options()) known.push_back("--" + option->long_name());
    const std::string given = e.get_option_name();
    // The part from '=' on is dropped for the comparison, so "--wiat=3" is looked up as "--wiat".
    throw usage_error("there is no option " + given +
                      did_you_mean(given.substr(0, given.find('=')), known));
  } catch (const po::invalid_option_value& e) {
    const std::string option = option_text(e.get_option_name()).substr(2);
    throw bad_number(option, given_value(args, option));
  } catch (const po::invalid_command_line_syntax& e) {
    if (e.kind() == po::invalid_syntax::missing_parameter) {
      throw usage_error(option_text(e.get_option_name()) + " needs a value");
    }
    throw usage_error("cannot read the option " + option_text(e.get_option_name()));
  } catch (const po::multiple_occurrences& e) {
    throw usage_error(option_text(e.get_option_name()) + " is given more than once");
  } catch (const po::too_many_positional_options_error&) {
    throw usage_error("one name at most; put other words after an option that takes them");
  } catch (const po::ambiguous_option& e) {
    throw usage_error(e.get_option_name() + " could be more than one option; write it out");
  } catch (const po::error&) {
    // po::error is the base of the exceptions handled above, so this handler has to stay last.
    throw usage_error("the command line cannot be read");
  }
  return true;
}

int run(const arguments& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    // No command at all is a usage error, so the text goes to err; when the user asks for it, the
    // same text goes to out with success.
    err << program_usage;
    return exit_usage;
  }
  const std::string& name = args.front();
  // Rewrites "help show" as "show --help". Even "help help" comes to an end: it becomes "help
  // --help", then "--help --help", which prints the usage.
  if (name == "help" && args.size() > 1) return run({args[1], "--help"}, out, err);
  if (name == "--help" || name == "-h" || name == "help") {
    out << program_usage;
    return exit_ok;
  }
  if (name == "--version") {
    out << program_version() << '\n';
    return exit_ok;
  }
  for (const auto& c : commands) {
    if (name != c.name) continue;
    const arguments rest(args.begin() + 1, args.end());
    // Handlers are tried in order, so the general std::exception comes last. Only a usage error
    // points the user to --help and returns exit_usage.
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
      err << "navo " << name << ": " << without_library_prefix(e.what()) << '\n';
      return exit_failed;
    }
  }
  // help is handled before the table is searched and has no entry there, so it is added by hand to
  // the names that can be suggested.
  std::vector<std::string> known{"help"};
  for (const auto& c : commands) known.emplace_back(c.name);
  err << "navo: unknown command '" << name << "'" << did_you_mean(name, known)
      << "\nRun 'navo --help' for the list of commands.\n";
  return exit_usage;
}

}  // namespace navo_cli
