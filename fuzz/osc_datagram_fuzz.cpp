// OSC datagrams from the network, as `navo osc --listen` reads them: never a crash, and a
// datagram either kept whole or counted as malformed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "osc_inbound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = navo_cli::read_datagram(data, size, 1.0, 0, "/");
  if (d.malformed && (!d.rows.empty() || d.refused != 0)) std::abort();
  for (const auto& row : d.rows) {
    if (row.address.empty() || row.address.front() != '/' || row.arguments.front() != '[')
      std::abort();
  }
  return 0;
}
