#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "navo/common.hpp"
#include "navo/export.h"
#include "navo/stream_info.hpp"

namespace navo {

// Returns every stream visible within the discovery scope, asking for wait_time seconds.
// The declarations carry no description document; stream_inlet::info() fetches it.
// Throws config_error when the discovery settings are invalid.
NAVO_API std::vector<stream_info> find_streams(double wait_time = 1.0);

// Returns the streams whose property ("name", "type", "source_id", "hostname" or "uid")
// equals value, as soon as `minimum` of them are found or when the timeout passes
// (possibly none). Throws std::invalid_argument for another property.
NAVO_API std::vector<stream_info> find_streams(const std::string& property,
                                               const std::string& value, std::int32_t minimum = 1,
                                               double timeout = forever);

}  // namespace navo
