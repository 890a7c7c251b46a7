#pragma once

// The resolver behind find_streams(), shared with inlets looking for a restarted producer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "navo/stream_info.hpp"

namespace navo::detail {

// Returns the streams whose property equals value (empty property: all) and that pass
// `accept`, each once, as soon as `minimum` were found (minimum > 0) or when the timeout ends.
std::vector<stream_info> find_matching(const std::string& property, const std::string& value,
                                       std::int32_t minimum, double timeout,
                                       const std::function<bool(const stream_info&)>& accept);

}  // namespace navo::detail
