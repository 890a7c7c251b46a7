#pragma once

// The properties of a declaration that a search compares: find_streams(property, value) names
// one, a query datagram carries it (docs/wire-protocol.md), and the outlet's matcher compares
// it. It travels as this enumeration from the public name to the matcher; the names are read
// in one place (property_named).

#include <cstdint>
#include <optional>
#include <string_view>

namespace navo::detail {

// Numbered as the query datagram carries it; `any` asks every outlet and compares nothing.
enum class stream_property : std::uint8_t {
  any = 0,
  name = 1,
  type = 2,
  source_id = 3,
  hostname = 4,
  uid = 5,
};

// The last property a query may carry.
constexpr stream_property last_stream_property = stream_property::uid;

// Returns the property of that public name ("name", "type", "source_id", "hostname" or "uid"),
// or nothing for any other text, "" included.
std::optional<stream_property> property_named(std::string_view name) noexcept;

}  // namespace navo::detail
