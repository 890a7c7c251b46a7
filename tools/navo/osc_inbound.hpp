#pragma once

// What `navo osc --listen` makes of one datagram: a message, or a bundle of them (nested
// bundles too), each message one row of the stream it publishes. The parsing of each message
// is liblo's; this walks the bundles around them and writes the arguments as text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace navo_cli {

// One received message as the stream carries it.
struct osc_row {
  double stamp = 0.0;     // on local_clock(): the bundle's time tag, or the moment of receipt
  std::string address;    // "/cue/go"
  std::string arguments;  // a JSON array: [12, "go", 0.5]
};

struct osc_datagram {
  std::vector<osc_row> rows;
  bool malformed = false;   // not OSC: nothing of it is kept
  std::size_t refused = 0;  // messages whose address is outside the accepted prefix
};

// Nested bundles deeper than this make the datagram malformed.
constexpr int max_bundle_depth = 8;

// Returns the rows of a datagram received at received_at (local_clock()). A message whose
// address does not start with accept_prefix (itself starting with '/') is refused and
// counted; with use_time_tags false every row is stamped on receipt.
osc_datagram read_datagram(const std::uint8_t* data, std::size_t size, double received_at,
                           std::int64_t wall_minus_local_ns, const std::string& accept_prefix,
                           bool use_time_tags = true);

}  // namespace navo_cli
