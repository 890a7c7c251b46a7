#pragma once

// What the subcommands share: their entry points and the two ways they stop early.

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
int run_keygen(const arguments& args, std::ostream& out, std::ostream& err);

// Parses args against the options (and positional names) into a variables map; unknown
// options, missing values and bad numbers become usage_error. Returns false when --help was
// given, after printing usage, summary and the options to out.
bool parse_command_line(const arguments& args, const boost::program_options::options_description& options,
                        const boost::program_options::positional_options_description& positional,
                        const char* usage, const char* summary, std::ostream& out,
                        boost::program_options::variables_map& vm);

}  // namespace navo_cli
