// Data-socket messages from the network: parsing never crashes, never reads outside the
// message, and a message it takes converts back to values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/sample_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navo::detail;
  if (size < 2) return 0;
  // The first two bytes choose the declaration the message is checked against.
  const auto format = static_cast<navo::channel_format_t>(1 + data[0] % 7);
  const std::int32_t channels = 1 + data[1] % 16;
  // The key is the one the seeds carry; fuzzed headers with another are dropped early.
  const parsed_message m =
      parse_message(data + 2, size - 2, 0x0102030405060708ull, format, channels);
  if (!m) return 0;
  std::vector<double> numbers(static_cast<std::size_t>(channels));
  std::vector<std::string> text(static_cast<std::size_t>(channels));
  for (const received_sample& s : m.samples) {
    if (format == navo::channel_format_t::string) {
      convert_sample(s, format, channels, value_kind::string, text.data());
    } else {
      convert_sample(s, format, channels, value_kind::double64, numbers.data());
    }
  }
  return 0;
}
