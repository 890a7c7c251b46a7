#pragma once

// The page's data messages, written as text directly (they are the bulk of the traffic):
// a sample for the 3D view and a batch of plot columns.

#include <cstdint>
#include <string>

#include "viewer/series_watch.hpp"
#include "viewer/stream_watch.hpp"

namespace navo_cli::viewer {

// Returns the "sample" message of frame, the seq-th sent to this page.
std::string sample_message(const std::string& uid, std::uint64_t seq, const watch_frame& frame);

// Returns the "series" message of a batch of columns and events.
std::string series_message(const std::string& uid, const series_batch& batch);

}  // namespace navo_cli::viewer
