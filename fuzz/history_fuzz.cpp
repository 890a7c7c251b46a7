// History requests and answer parts from the network: parsing never crashes, never reads
// outside its input, a request it takes encodes back to the same bytes, and the messages of a
// part it takes lie inside the part and parse as data messages without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/history_codec.hpp"
#include "wire/sample_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navo::detail;
  if (size < 1) return 0;
  // The first byte chooses what the rest is read as.
  const std::uint8_t* rest = data + 1;
  const std::size_t left = size - 1;
  if (data[0] % 2 == 0) {
    const auto r = parse_history_request(rest, left);
    if (!r) return 0;
    const std::string again = encode_history_request(r);
    if (again.size() != left || std::memcmp(again.data(), rest, left) != 0) std::abort();
    return 0;
  }
  const history_part part = parse_history_part(rest, left);
  if (!part) return 0;
  for (const auto& [bytes, length] : part.messages) {
    if (bytes < rest || bytes + length > rest + left) std::abort();
    // The key and declaration the seeds carry: one float channel.
    (void)parse_message(bytes, length, 0x0102030405060708ull, navo::channel_format_t::float32, 1);
  }
  return 0;
}
