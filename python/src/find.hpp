#pragma once

// find_streams() for Python: it answers Ctrl-C at once, yet asks the network no more often
// than the library's own find_streams does.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "navo/stream_info.hpp"

namespace navo_python {

// Returns the streams whose property equals value (`by`; all streams without it), each once,
// as soon as `minimum` were found (minimum > 0) or when the timeout passes. Waits with the GIL
// released; a signal's exception (KeyboardInterrupt) ends the call at once.
std::vector<navo::stream_info> find_streams(
    const std::optional<std::pair<std::string, std::string>>& by, std::int32_t minimum,
    double timeout);

// Waits for the searches that interrupted calls left running; called once, at exit.
void join_abandoned_searches();

}  // namespace navo_python
