#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "navo/common.hpp"
#include "navo/export.h"
#include "navo/xml_element.hpp"

namespace navo {

namespace detail {
struct stream_info_impl;
}

// The declaration of a stream: what it is, how its samples look, where it comes from, and a
// free-form description document. A value type: copies are deep and independent.
class NAVO_API stream_info {
 public:
  // Declares a stream. Throws std::invalid_argument naming the field when the name is empty,
  // the channel count is below 1, the rate is negative or not finite, or the format is unknown.
  stream_info(const std::string& name, const std::string& type, std::int32_t channel_count = 1,
              double nominal_srate = irregular_rate,
              channel_format_t channel_format = channel_format_t::float32,
              const std::string& source_id = std::string());
  stream_info(const stream_info& other);
  stream_info& operator=(const stream_info& other);
  stream_info(stream_info&& other) noexcept;
  stream_info& operator=(stream_info&& other) noexcept;
  ~stream_info();

  const std::string& name() const;
  const std::string& type() const;
  std::int32_t channel_count() const;
  // Returns the declared rate in samples per second, or 0 for an irregular stream.
  double nominal_srate() const;
  channel_format_t channel_format() const;
  // Returns the producer's stable identity ("" when it gave none).
  const std::string& source_id() const;

  // Returns the id that tells this stream apart from every other; each outlet gets a fresh one.
  const std::string& uid() const;
  // Returns the name of the host the stream was declared on.
  const std::string& hostname() const;
  // Returns when the stream was declared (or published), on the producer's local_clock().
  double created_at() const;
  // Returns the protocol version the producer speaks (see navo::protocol_version).
  std::int32_t version() const;

  // Returns true when the stream is private: only consumers whose keys its producer lists
  // may open it (navo/security.hpp).
  bool is_private() const;

  // Returns the width in bytes of one value (0 for text).
  int channel_bytes() const;

  // Returns the root of the description document; every call returns the same root.
  xml_element desc();
  xml_element desc() const;

  // Returns the whole declaration, description included, as one XML document.
  std::string as_xml() const;
  // Parses a document made by as_xml(). Throws std::invalid_argument describing what is wrong.
  static stream_info from_xml(const std::string& xml);

  // Returns true when the declaration's property ("name", "type", "source_id", "hostname" or
  // "uid") equals value; false for any other property.
  bool matches(const std::string& property, const std::string& value) const;

 private:
  friend struct detail_access;
  NAVO_HIDDEN explicit stream_info(std::unique_ptr<detail::stream_info_impl> impl) noexcept;
  std::unique_ptr<detail::stream_info_impl> impl_;
};

}  // namespace navo
