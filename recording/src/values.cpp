/*
 * Converts between channel values and the bytes kept in a sample's blob. Numbers have a fixed
 * width, while text channels are each stored as a length followed by their bytes.
 */
#include "recording/values.hpp"

#include <cstring>

#include "recording/schema.hpp"

namespace recording {

// Numbers are copied in and out as they lie in memory, which is the file's byte order only
// on a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the recording format is little-endian");

const char* event_name(event_kind kind) noexcept {
  switch (kind) {
    case event_kind::found:
      return "found";
    case event_kind::lost:
      return "lost";
    case event_kind::recovered:
      return "recovered";
    case event_kind::ended:
      return "ended";
    case event_kind::samples_lost:
      return "samples_lost";
  }
  return "";
}

// Returns bytes per channel value; 0 means the length varies, -1 an unknown format.
int value_width(const std::string& f) noexcept {
  if (f == "float32" || f == "int32") return 4;
  if (f == "double64" || f == "int64") return 8;
  if (f == "int16") return 2;
  if (f == "int8") return 1;
  if (f == "string") return 0;
  return -1;
}

// Channels "ab" and "" become 10 bytes: length 2, the two letters, then length 0.
std::string pack_text(const std::vector<std::string>& channels) {
  std::string blob;
  for (const auto& c : channels) {
    const auto n = static_cast<std::uint32_t>(c.size());
    char len[4];
    std::memcpy(len, &n, 4);
    blob.append(len, 4);
    blob += c;
  }
  return blob;
}

// False means the blob does not hold exactly count strings; channels then keeps those read so far.
bool unpack_text(std::string_view blob, std::int32_t count, std::vector<std::string>& channels) {
  channels.clear();
  std::size_t at = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (blob.size() - at < 4) return false;
    const auto n = load_le<std::uint32_t>(blob.data() + at);
    at += 4;
    // As at never passes the end, subtracting cannot wrap, whereas at + n might.
    if (blob.size() - at < n) return false;
    channels.emplace_back(blob.substr(at, n));
    at += n;
  }
  return at == blob.size();
}

template <class T>
T load_le(const char* p) noexcept {
  T v;
  // Copying avoids an unaligned read, since a number may start at any offset.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The template's body is only here, so other files can link just these types.
template float load_le<float>(const char*) noexcept;
template double load_le<double>(const char*) noexcept;
template std::int8_t load_le<std::int8_t>(const char*) noexcept;
template std::int16_t load_le<std::int16_t>(const char*) noexcept;
template std::int32_t load_le<std::int32_t>(const char*) noexcept;
template std::int64_t load_le<std::int64_t>(const char*) noexcept;
template std::uint32_t load_le<std::uint32_t>(const char*) noexcept;

}  // namespace recording
