/*
 * Builds and parses the messages of the data socket, and converts sample values between the
 * caller's type and the stream's. message_builder writes a 24-byte header and appends samples or a
 * sync token; take() then fills in the sample count. On the receiving side read_header() checks
 * that a message belongs to the stream, and its result goes either to parse_body(), which copies
 * the samples out, or to single_sample(), which returns a view of a lone numeric sample without
 * copying. convert_values() and convert_sample() then turn wire values into the type asked for.
 */
#include "wire/sample_codec.hpp"

#include <cstring>
#include <type_traits>

#include "wire/bytes.hpp"

namespace navo::detail {

namespace {

// Carries a type as an empty value, so that a generic lambda can recover it with decltype.
template <class T>
struct tag {
  using type = T;
};

// Calls f(tag<T>{}) with the C++ type of a numeric value kind.
template <class F>
void visit_numeric(value_kind kind, F&& f) {
  // For string nothing is called, so callers handle text before they come here.
  switch (kind) {
    case value_kind::float32:
      f(tag<float>{});
      break;
    case value_kind::double64:
      f(tag<double>{});
      break;
    case value_kind::int32:
      f(tag<std::int32_t>{});
      break;
    case value_kind::int16:
      f(tag<std::int16_t>{});
      break;
    case value_kind::int8:
      f(tag<std::int8_t>{});
      break;
    case value_kind::int64:
      f(tag<std::int64_t>{});
      break;
    case value_kind::string:
      break;
  }
}

}  // namespace

// Text goes only with text, while any numeric kind goes with any numeric format: int16 values fit
// a double64 stream, strings do not.
bool compatible(value_kind kind, channel_format_t format) noexcept {
  return (kind == value_kind::string) == (format == channel_format_t::string);
}

std::uint64_t stream_key(const std::string& uid) noexcept {
  // 64-bit FNV-1a: no secret, only a mark that two streams share by accident once in 2^64.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : uid) {
    // Without the cast a byte above 0x7F could be sign-extended and flip the upper bits, and the
    // key would depend on whether char is signed on the host.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

message_builder::message_builder(message_kind kind, channel_format_t format,
                                 std::int32_t channel_count, std::uint64_t key, std::uint64_t seq,
                                 std::size_t expected_samples, std::string buffer)
    : bytes_(std::move(buffer)), format_(format), channel_count_(channel_count) {
  // Drops the old contents ahead of the reserve below, which need not allocate when the buffer
  // handed in is already large enough.
  bytes_.clear();
  // Numbers have a fixed size, so the whole message is allocated once; text grows as it must.
  std::size_t expected = header_bytes;
  if (format != channel_format_t::string) {
    // The 8 is the time stamp. Ten samples of eight float32 channels reserve 24 + 10 * (8 + 32) =
    // 424 bytes.
    expected += expected_samples * (8 + static_cast<std::size_t>(channel_count) *
                                            static_cast<std::size_t>(format_width(format)));
  }
  bytes_.reserve(expected);
  // The header's order is fixed: read_header() reads the same fields back, and take() relies on
  // the count being at offset 2.
  put_le(bytes_, static_cast<std::uint8_t>(kind));
  put_le(bytes_, static_cast<std::uint8_t>(format));
  put_le(bytes_, std::uint16_t{0});  // sample count, filled in by take()
  put_le(bytes_, static_cast<std::uint32_t>(channel_count));
  put_le(bytes_, key);
  put_le(bytes_, seq);
}

void message_builder::add_sample(double timestamp, value_kind kind, const void* values) {
  put_le(bytes_, timestamp);
  const auto n = static_cast<std::size_t>(channel_count_);
  if (format_ == channel_format_t::string) {
    const auto* text = static_cast<const std::string*>(values);
    for (std::size_t i = 0; i < n; ++i) {
      // Each text is its 4-byte length and then its bytes with no terminator, so embedded zero
      // bytes survive.
      put_le(bytes_, static_cast<std::uint32_t>(text[i].size()));
      bytes_.append(text[i]);
    }
  } else {
    // The outer visit picks the caller's type, the inner one the stream's. A string kind on a
    // numeric stream would call neither and leave a stamp without values, hence the check asked of
    // the caller.
    visit_numeric(kind, [&](auto from) {
      using from_t = typename decltype(from)::type;
      const auto* in = static_cast<const from_t*>(values);
      visit_numeric(format_, [&](auto to) {
        using to_t = typename decltype(to)::type;
        if constexpr (std::is_same_v<from_t, to_t>) {
          put_le_array(bytes_, in, n);
        } else {
          // A plain cast, so 2.9 pushed into an int32 stream becomes 2.
          for (std::size_t i = 0; i < n; ++i) put_le(bytes_, static_cast<to_t>(in[i]));
        }
      });
    });
  }
  ++count_;
}

void message_builder::add_token(std::uint64_t token, std::uint64_t proof) {
  put_le(bytes_, token);
  put_le(bytes_, proof);
}

std::string message_builder::take() {
  // The header's count has 16 bits, so it can state at most 65535 samples. It is stored low byte
  // first: 300 (0x012C) puts 0x2C at offset 2 and 0x01 at offset 3.
  const auto count = static_cast<std::uint16_t>(count_);
  bytes_[2] = static_cast<char>(count & 0xFF);
  bytes_[3] = static_cast<char>(count >> 8);
  count_ = 0;
  // The header leaves with the bytes, and only the constructor writes one, so the next message
  // needs a new builder.
  return std::move(bytes_);
}

namespace {

// Reads and checks a data message's header; returns ok, or why the message is dropped (and
// sets `detail` to say it closer).
parse_status read_header(byte_reader& in, std::size_t size, std::uint64_t key,
                         channel_format_t format, std::int32_t channel_count, message_kind& kind,
                         std::uint16_t& count, std::uint64_t& seq, const char*& detail) {
  if (size > max_message_bytes) return parse_status::oversized;
  std::uint8_t k = 0, fmt = 0;
  std::uint32_t channels = 0;
  std::uint64_t their_key = 0;
  if (!in.read(k) || !in.read(fmt) || !in.read(count) || !in.read(channels) ||
      !in.read(their_key) || !in.read(seq)) {
    detail = "truncated header";
    return parse_status::truncated;
  }
  // The key comes before kind and format, so that another stream's message is reported as foreign
  // and not as a mismatch.
  if (their_key != key) return parse_status::foreign;
  // These bounds are the first and last message_kind; a new kind must extend them, or its messages
  // are dropped here.
  if (k < 1 || k > 4) return parse_status::bad_kind;
  kind = static_cast<message_kind>(k);
  if (fmt != static_cast<std::uint8_t>(format) ||
      channels != static_cast<std::uint32_t>(channel_count)) {
    return parse_status::mismatch;
  }
  return parse_status::ok;
}

}  // namespace

message_header read_header(const void* data, std::size_t size, std::uint64_t key,
                           channel_format_t format, std::int32_t channel_count) {
  message_header h;
  byte_reader in(data, size);
  h.status = read_header(in, size, key, format, channel_count, h.kind, h.count, h.seq, h.detail);
  if (!h.ok()) {
    // The offset is the number of bytes consumed: a 10-byte message stops at 8, where the key no
    // longer fits, and a full header that fails a check gives 24.
    h.offset = size - in.left();
    return h;
  }
  h.body_size = in.left();
  h.body = static_cast<const unsigned char*>(data) + (size - h.body_size);
  return h;
}

// The reverse of the conversion in add_sample(). `bytes` needs no alignment, since values are read
// bytewise or with memcpy; `out` must have room for channel_count values of the type `kind` names.
void convert_values(const unsigned char* bytes, channel_format_t format, std::int32_t channel_count,
                    value_kind kind, void* out) {
  const auto n = static_cast<std::size_t>(channel_count);
  visit_numeric(format, [&](auto from) {
    using from_t = typename decltype(from)::type;
    visit_numeric(kind, [&](auto to) {
      using to_t = typename decltype(to)::type;
      auto* values = static_cast<to_t*>(out);
      if constexpr (std::is_same_v<from_t, to_t>) {
        get_le_array(bytes, values, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          values[i] = static_cast<to_t>(get_le<from_t>(bytes + i * sizeof(from_t)));
        }
      }
    });
  });
}

std::optional<sample_view> single_sample(const void* data, std::size_t size, std::uint64_t key,
                                         channel_format_t format, std::int32_t channel_count) {
  return single_sample(read_header(data, size, key, format, channel_count), format, channel_count);
}

std::optional<sample_view> single_sample(const message_header& header, channel_format_t format,
                                         std::int32_t channel_count) {
  if (format == channel_format_t::string || !header.ok() || header.kind != message_kind::samples ||
      header.count != 1) {
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(channel_count);
  const auto width = static_cast<std::size_t>(format_width(format));
  // The body must be exactly one stamp and one value per channel, for instance 8 + 4 * 2 = 16
  // bytes for four int16 channels. The two reads below therefore cannot fail.
  if (header.body_size != 8 + n * width) return std::nullopt;
  byte_reader in(header.body, header.body_size);
  sample_view view;
  view.seq = header.seq;
  (void)in.read(view.timestamp);
  view.values = in.take(n * width);
  return view;
}

parsed_message parse_message(const void* data, std::size_t size, std::uint64_t key,
                             channel_format_t format, std::int32_t channel_count) {
  return parse_body(read_header(data, size, key, format, channel_count), format, channel_count);
}

parsed_message parse_body(const message_header& header, channel_format_t format,
                          std::int32_t channel_count) {
  parsed_message m;
  if (!header.ok()) return m.refuse(header.status, header.offset, header.detail), m;
  m.kind = header.kind;
  m.seq = header.seq;
  const std::uint16_t count = header.count;
  // Offsets count from the message's start, as the header came first.
  const std::size_t size = header_bytes + header.body_size;
  byte_reader in(header.body, header.body_size);
  if (m.kind == message_kind::sync) {
    // A sync body is exactly the two 8-byte numbers that add_token() writes.
    if (!in.read(m.token) || !in.read(m.proof) || in.left() != 0) {
      return m.refuse(parse_status::malformed, header_bytes, "bad sync message"), m;
    }
    m.status = parse_status::ok;
    return m;
  }
  if (m.kind != message_kind::samples) {
    // Heartbeats and end-of-stream messages are a bare header with a count of zero.
    if (in.left() != 0 || count != 0) {
      return m.refuse(parse_status::malformed, header_bytes, "bad control message"), m;
    }
    m.status = parse_status::ok;
    return m;
  }
  const auto n = static_cast<std::size_t>(channel_count);
  const auto width = static_cast<std::size_t>(format_width(format));
  // Check the whole message before keeping anything: a message is taken whole or dropped.
  if (format != channel_format_t::string && in.left() != count * (8 + n * width)) {
    // Three samples of four float32 channels must take 3 * (8 + 16) = 72 bytes, no more and no
    // less.
    return m.refuse(parse_status::malformed, header_bytes,
                    "sample data length differs from the declaration"),
           m;
  }
  // Clears the samples already parsed, so a message that fails halfway yields none. It returns
  // nothing, which is why its callers return `m` after a comma.
  const auto refuse = [&](parse_status why, const char* text) {
    m.samples.clear();
    m.refuse(why, size - in.left(), text);
  };
  m.samples.reserve(count);
  for (std::size_t s = 0; s < count; ++s) {
    received_sample sample;
    // The header numbers just the first sample and the rest follow on: seq 100 with three samples
    // gives 100, 101 and 102.
    sample.seq = m.seq + s;
    if (!in.read(sample.timestamp)) return refuse(parse_status::truncated, "truncated sample"), m;
    if (format == channel_format_t::string) {
      // Every value takes at least its 4-byte length, so a short message cannot ask for a
      // large reservation.
      if (in.left() < n * 4) return refuse(parse_status::truncated, "truncated text value"), m;
      sample.strings.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t length = 0;
        const unsigned char* text = nullptr;
        // An empty text is valid: take(0) returns the current position, not nullptr.
        if (!in.read(length) || (text = in.take(length)) == nullptr) {
          return refuse(parse_status::truncated, "truncated text value"), m;
        }
        sample.strings.emplace_back(reinterpret_cast<const char*>(text), length);
      }
    } else {
      // Not checked for nullptr, because the length test before the loop has already accounted for
      // all numeric bytes.
      const unsigned char* values = in.take(n * width);
      sample.bytes.assign(reinterpret_cast<const char*>(values), n * width);
    }
    m.samples.push_back(std::move(sample));
  }
  // Only text can still have bytes left here, its length being known only after each value is
  // read.
  if (in.left() != 0) return refuse(parse_status::malformed, "trailing bytes"), m;
  m.status = parse_status::ok;
  return m;
}

// `sample` must come from a message parsed with the same format and channel count, as its strings
// are indexed without a check. For text, `out` points to channel_count constructed strings, which
// are assigned. On false, `out` is untouched.
bool convert_sample(const received_sample& sample, channel_format_t format,
                    std::int32_t channel_count, value_kind kind, void* out) {
  if (!compatible(kind, format)) return false;
  const auto n = static_cast<std::size_t>(channel_count);
  if (format == channel_format_t::string) {
    auto* text = static_cast<std::string*>(out);
    for (std::size_t i = 0; i < n; ++i) text[i] = sample.strings[i];
    return true;
  }
  convert_values(reinterpret_cast<const unsigned char*>(sample.bytes.data()), format, channel_count,
                 kind, out);
  return true;
}

}  // namespace navo::detail
