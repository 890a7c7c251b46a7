#pragma once

// How a sample's values are kept, bit for bit, in the samples table's value_data blob:
// numbers as their raw little-endian bytes, channel after channel; text as, for each
// channel, its length in bytes (32-bit little-endian) followed by the bytes themselves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace recording {

// Returns the blob for a sample of text channels.
std::string pack_text(const std::vector<std::string>& channels);

// Fills channels from a text blob of `count` channels; returns false (channels unspecified)
// when the blob is not exactly that many length-prefixed strings.
bool unpack_text(std::string_view blob, std::int32_t count, std::vector<std::string>& channels);

// Returns the value of the little-endian T at p (p need not be aligned).
template <class T>
T load_le(const char* p) noexcept;

}  // namespace recording
