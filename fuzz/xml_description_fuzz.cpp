// Declarations from the network: parsing never crashes, and what it accepts survives a
// round trip through as_xml() unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "stream_info_impl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navo::detail;
  auto impl = std::make_unique<stream_info_impl>();
  if (!parse_info(reinterpret_cast<const char*>(data), size, *impl)) return 0;
  const std::string once = info_to_xml(*impl, true);
  auto again = std::make_unique<stream_info_impl>();
  if (!parse_info(once.data(), once.size(), *again)) std::abort();
  if (info_to_xml(*again, true) != once) std::abort();
  return 0;
}
