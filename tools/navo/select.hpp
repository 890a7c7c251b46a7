#pragma once

// How show and echo name the one stream they work on: by name, uid or source id.

#include <optional>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "commands.hpp"
#include "navo/stream_info.hpp"

namespace navo_cli {

struct stream_selector {
  std::string property;  // "name", "uid" or "source_id", as find_streams() takes it
  std::string value;
  double wait_seconds = 2.0;

  // Returns how the selector reads in a message: "named 'X'", "with uid 'X'", ...
  std::string describe() const;
};

// Adds NAME (positional), --uid, --source-id and --wait to the options.
void add_selector_options(boost::program_options::options_description& options,
                          boost::program_options::positional_options_description& positional);

// Returns the selector the parsed options give. Throws usage_error unless exactly one of
// NAME, --uid and --source-id was given, or when --wait is negative.
stream_selector selector_from(const boost::program_options::variables_map& vm);

// Several visible streams match a name or source id: the message lists them (name, source
// id, host, uid), one a line, and points at --uid and --source-id. Nothing is picked.
class ambiguous_stream : public command_failed {
 public:
  ambiguous_stream(const stream_selector& selector,
                   const std::vector<navo::stream_info>& candidates);

 private:
  static std::string candidates_text(const stream_selector& selector,
                                     const std::vector<navo::stream_info>& candidates);
};

// Returns the one stream the selector matches. Throws command_failed ("no stream named 'X'
// found within 2 s") when none answers in time, ambiguous_stream when several do.
navo::stream_info resolve(const stream_selector& selector);

// Returns the message for a stream whose inlet was lost before it answered: the stream
// ended, or, when it is private, it would not let this consumer in (the library says why).
std::string lost_before_answer(const stream_selector& selector, const navo::stream_info& found,
                               const std::exception& lost);

}  // namespace navo_cli
