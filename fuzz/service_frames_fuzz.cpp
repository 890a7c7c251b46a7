// Requests and answers of the service socket from the network: parsing never crashes, never
// reads outside its input, a request it takes encodes back to the same payload, and an answer's
// views lie inside the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/service_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navo::detail;
  // The first byte: bit 0 chooses request or answer, the rest the length of the name frame.
  if (size < 1) return 0;
  const std::size_t name_size = data[0] >> 1;
  if (size - 1 < name_size) return 0;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), name_size);
  const std::uint8_t* payload = data + 1 + name_size;
  const std::size_t left = size - 1 - name_size;
  if (data[0] % 2 == 0) {
    // The key the seeds carry.
    const std::uint64_t key = 0x0102030405060708ull;
    const auto request = parse_request(name, payload, left, key);
    if (!request) return 0;
    const service_frames again = encode_request(key, *request);
    if (again.name != name ||
        again.payload != std::string_view(reinterpret_cast<const char*>(payload), left)) {
      std::abort();
    }
    return 0;
  }
  const auto answer = parse_answer(name, payload, left);
  if (!answer) return 0;
  const auto inside = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return n == 0 || (b >= payload && b + n <= payload + left);
  };
  if (const auto* info = std::get_if<info_answer>(&*answer)) {
    if (!inside(info->xml.data(), info->xml.size())) std::abort();
  } else if (const auto* part = std::get_if<history_answer>(&*answer)) {
    if (!inside(part->data, part->size)) std::abort();
  }
  return 0;
}
