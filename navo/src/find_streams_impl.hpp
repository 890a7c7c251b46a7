#pragma once

// The resolver behind find_streams(), shared with inlets looking for a restarted producer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "navo/stream_info.hpp"
#include "stream_property.hpp"
#include "wait_duration.hpp"

namespace navo::detail {

// Returns the streams whose property equals value (any: all) and that pass `accept`, each
// once, as soon as `minimum` were found (minimum > 0) or when the timeout ends.
std::vector<stream_info> find_matching(stream_property property, const std::string& value,
                                       std::int32_t minimum, std::chrono::nanoseconds timeout,
                                       const std::function<bool(const stream_info&)>& accept);

}  // namespace navo::detail
