#pragma once

// What a declaration holds beyond its public accessors, and how the library reaches it.

#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "navo/stream_info.hpp"
#include "parse_result.hpp"
#include "stream_property.hpp"

namespace navo::detail {

struct stream_info_impl {
  std::string name;
  std::string type;
  std::int32_t channel_count = 1;
  double nominal_srate = 0.0;
  channel_format_t channel_format = channel_format_t::float32;
  std::string source_id;
  std::string uid;
  std::string hostname;
  double created_at = 0.0;
  std::int32_t version = protocol_version;

  // Where a published stream is reached; empty or 0 until it is published or resolved.
  std::string address;  // from the discovery answer's sender, never from the document
  std::uint16_t data_port = 0;
  std::uint16_t service_port = 0;
  // Where a consumer on the same host reaches it (local sockets), from version 102 on.
  std::string host_id;  // the producer's host_identity()
  std::string ipc_dir;  // the directory holding its "data" and "service" sockets

  // A private stream names its security mechanism ("curve") and the outlet's public key;
  // both empty for an open stream.
  std::string security;
  std::string server_key;

  // The description document: one "desc" element under the document node.
  pugi::xml_document desc_doc;

  stream_info_impl() { desc_doc.append_child("desc"); }
  stream_info_impl(const stream_info_impl& other);
};

// Result of parsing a declaration from outside: a value, never an exception. A document that
// is not well-formed XML is refused as bad_xml at the offset where the XML engine found the
// fault, its description the engine's; a field out of range as malformed, naming the field.
using info_parse_result = parse_result<no_message>;

// Parses as_xml() text into impl; checks every field as a declaration from the network.
info_parse_result parse_info(const char* xml, std::size_t size, stream_info_impl& impl);

// Returns true when the declaration's property equals value; always true for any.
bool matches(const stream_info_impl& info, stream_property property,
             std::string_view value) noexcept;

// Returns the declaration as XML; with_desc false leaves the description out (the advert).
std::string info_to_xml(const stream_info_impl& impl, bool with_desc);

// Returns a fresh random uid.
std::string make_uid();
// Returns this host's name.
std::string host_name();

}  // namespace navo::detail

namespace navo {

// The library's way into a stream_info's implementation.
struct detail_access {
  static detail::stream_info_impl& impl(stream_info& info) { return *info.impl_; }
  static const detail::stream_info_impl& impl(const stream_info& info) { return *info.impl_; }
  static stream_info make(std::unique_ptr<detail::stream_info_impl> impl) {
    return stream_info(std::move(impl));
  }
};

}  // namespace navo
