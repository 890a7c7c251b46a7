#pragma once

// What the subcommands share: their entry points and the two ways they stop early.

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "cli.hpp"

namespace navo_cli {

using arguments = std::vector<std::string>;

// The command line is wrong; the dispatcher prints the message and a hint, and exits 2.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command could not do its job (nothing found in time, the stream went away); the
// dispatcher prints the message and exits 1.
class command_failed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int run_list(const arguments& args, std::ostream& out, std::ostream& err);
int run_show(const arguments& args, std::ostream& out, std::ostream& err);
int run_echo(const arguments& args, std::ostream& out, std::ostream& err);
int run_view(const arguments& args, std::ostream& out, std::ostream& err);
int run_record(const arguments& args, std::ostream& out, std::ostream& err);
int run_info(const arguments& args, std::ostream& out, std::ostream& err);
int run_export(const arguments& args, std::ostream& out, std::ostream& err);
int run_play(const arguments& args, std::ostream& out, std::ostream& err);
int run_hz(const arguments& args, std::ostream& out, std::ostream& err);
int run_osc(const arguments& args, std::ostream& out, std::ostream& err);

// Returns a library message without the library's own "navo: " in front, for a line that
// already starts with "navo COMMAND: ".
std::string without_library_prefix(const std::string& message);

// Returns what a number option takes, in words: "a number of seconds, 0 or more".
std::string number_range(const std::string& option);
// Returns the whole number given to --option; throws usage_error naming the range below 1.
std::uint64_t positive_count(const boost::program_options::variables_map& vm, const char* option);
// Returns the usage error for a value outside what --option takes; it names the range.
usage_error bad_number(const std::string& option, const std::string& value);
int run_keygen(const arguments& args, std::ostream& out, std::ostream& err);

// Parses args against the options (and positional names) into a variables map; unknown
// options, missing values and bad numbers become usage_error, in our words. Returns false
// when --help or --version was given, after printing usage, summary and the options (or the
// version) to out.
bool parse_command_line(const arguments& args,
                        const boost::program_options::options_description& options,
                        const boost::program_options::positional_options_description& positional,
                        const char* usage, const char* summary, std::ostream& out,
                        boost::program_options::variables_map& vm);

}  // namespace navo_cli
