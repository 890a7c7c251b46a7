// One datagram off the network, given to both discovery parsers. Whatever a parser accepts must
// encode back to exactly the same bytes; whatever it refuses must point inside the datagram.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "discovery/protocol.hpp"

namespace {

template <typename Result>
void check_refusal(const Result& result, std::size_t size) {
  if (!result && result.offset > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navo::detail::discovery;
  static std::uint8_t encoded[max_answer_bytes];

  const auto query = parse_query(data, size);
  check_refusal(query, size);
  if (query) {
    const std::size_t length = encode_query(query, encoded, sizeof encoded);
    if (length != size || std::memcmp(encoded, data, size) != 0) __builtin_trap();
  }

  const auto answer = parse_answer(data, size);
  check_refusal(answer, size);
  if (answer) {
    const std::size_t length = encode_answer(answer, encoded, sizeof encoded);
    if (length != size || std::memcmp(encoded, data, size) != 0) __builtin_trap();
  }
  // A datagram is one kind or the other, never both.
  if (query && answer) __builtin_trap();
  return 0;
}
