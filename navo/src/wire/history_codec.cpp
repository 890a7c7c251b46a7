/*
 * Converts history requests to and from a fixed 40-byte payload, and packs stored data messages
 * into answer parts that the receiving side splits again. An answer is built part by part:
 * put_header() writes a provisional header, messages follow with a 4-byte length each, and
 * finish() patches in the count and the last flag once they are known. Both parsers go through
 * byte_reader and refuse with a status and the offset at which reading stopped or the bad field
 * lies.
 */
#include "wire/history_codec.hpp"

#include <cmath>

#include "wire/bytes.hpp"
#include "wire/sample_codec.hpp"

namespace navo::detail {

namespace {

constexpr std::uint8_t flag_last = 1;

// The fields land at fixed offsets: version 0, flags 1, index 2, count 4, id 8, oldest_kept 16,
// asked_from 24, 32 bytes in all. finish() writes to offsets 1 and 4 directly, so a change of
// order or width here must be matched there.
void put_header(std::string& out, std::uint64_t id, std::uint16_t index, bool last,
                const history_state& state, std::uint32_t count) {
  put_le(out, history_format_version);
  put_le(out, static_cast<std::uint8_t>(last ? flag_last : 0));
  put_le(out, index);
  put_le(out, count);
  put_le(out, id);
  put_le(out, state.oldest_kept);
  put_le(out, state.asked_from);
}

// Sets the part's message count (offset 4) and, for the last one, its flag.
void finish(std::string& part, std::uint32_t count, bool last) {
  for (int i = 0; i < 4; ++i) part[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  if (last) part[1] = static_cast<char>(static_cast<unsigned char>(part[1]) | flag_last);
}

}  // namespace

std::string encode_history_request(const history_request& request) {
  std::string out;
  out.reserve(history_request_bytes);
  put_le(out, history_format_version);
  put_le(out, static_cast<std::uint8_t>(request.mode));
  for (int i = 0; i < 6; ++i) put_le(out, std::uint8_t{0});
  put_le(out, request.from_seq);
  put_le(out, request.until_seq);
  // The parser refuses mode all with any other value here, so a leftover `since` in the request
  // must not reach the wire.
  put_le(out, request.mode == history_mode::since ? request.since : 0.0);
  put_le(out, request.id);
  return out;
}

parse_result<history_request> parse_history_request(const void* data, std::size_t size) {
  parse_result<history_request> r;
  // Settling the exact size first means none of the reads below can run short, which is why their
  // results are discarded.
  if (size < history_request_bytes) return r.refuse(parse_status::truncated, size), r;
  if (size > history_request_bytes) {
    return r.refuse(parse_status::malformed, history_request_bytes, "trailing bytes"), r;
  }
  byte_reader in(data, size);
  std::uint8_t version = 0, mode = 0;
  (void)in.read(version);
  (void)in.read(mode);
  if (version != history_format_version) return r.refuse(parse_status::bad_version, 0), r;
  if (mode != static_cast<std::uint8_t>(history_mode::all) &&
      mode != static_cast<std::uint8_t>(history_mode::since)) {
    return r.refuse(parse_status::bad_kind, 1, "unknown mode"), r;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    std::uint8_t reserved = 0;
    (void)in.read(reserved);
    if (reserved != 0) return r.refuse(parse_status::malformed, 2 + i, "reserved byte set"), r;
  }
  r.mode = static_cast<history_mode>(mode);
  (void)in.read(r.from_seq);
  (void)in.read(r.until_seq);
  (void)in.read(r.since);
  (void)in.read(r.id);
  // Equal bounds pass: they ask for an empty range.
  if (r.from_seq > r.until_seq) return r.refuse(parse_status::malformed, 8, "from after until"), r;
  if (!std::isfinite(r.since)) return r.refuse(parse_status::malformed, 24, "since not finite"), r;
  // Mode all carries exactly the zero it is sent with, not -0.
  if (r.mode == history_mode::all && (r.since != 0.0 || std::signbit(r.since))) {
    return r.refuse(parse_status::malformed, 24, "since set with mode all"), r;
  }
  r.status = parse_status::ok;
  return r;
}

std::vector<std::string> encode_history_answer(std::uint64_t id, const history_state& state,
                                               const std::vector<const std::string*>& messages) {
  std::vector<std::string> parts;
  std::uint32_t count = 0;
  auto open_part = [&] {
    parts.emplace_back();
    // The count and whether this part is the last are not known yet, so both go in as zero for
    // finish() to set.
    put_header(parts.back(), id, static_cast<std::uint16_t>(parts.size() - 1), false, state, 0);
    count = 0;
  };
  open_part();
  for (const std::string* m : messages) {
    // The size includes the header. A part at 1,000,000 bytes cannot take a 100,000-byte message,
    // as 1,100,004 exceeds 1,048,576; with count at 0 the test is skipped, so a larger message
    // still gets a part to itself.
    if (count > 0 && parts.back().size() + 4 + m->size() > history_part_bytes) {
      if (parts.size() >= max_history_parts) break;
      finish(parts.back(), count, false);
      open_part();
    }
    put_le(parts.back(), static_cast<std::uint32_t>(m->size()));
    parts.back() += *m;
    ++count;
  }
  // Reached with no messages too, which gives one part with count 0, the last flag and the
  // outlet's state.
  finish(parts.back(), count, true);
  return parts;
}

history_part parse_history_part(const void* data, std::size_t size) {
  history_part p;
  byte_reader in(data, size);
  std::uint8_t version = 0, flags = 0;
  std::uint32_t count = 0;
  if (!in.read(version) || !in.read(flags) || !in.read(p.index) || !in.read(count) ||
      !in.read(p.id) || !in.read(p.state.oldest_kept) || !in.read(p.state.asked_from)) {
    return p.refuse(parse_status::truncated, size - in.left(), "truncated header"), p;
  }
  if (version != history_format_version) return p.refuse(parse_status::bad_version, 0), p;
  if ((flags & ~flag_last) != 0) return p.refuse(parse_status::malformed, 1, "unknown flag"), p;
  p.last = (flags & flag_last) != 0;
  // Every message takes at least its length and a data header, so a short part cannot ask for
  // a large reservation.
  if (count > in.left() / (4 + header_bytes)) {
    return p.refuse(parse_status::truncated, size, "truncated message"), p;
  }
  // With 280 bytes left, a count above 280 / 28 = 10 has been refused before this reservation.
  p.messages.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    const unsigned char* bytes = nullptr;
    // The length must be read before take() uses it, so the order of these conditions matters.
    if (!in.read(length) || length < header_bytes || (bytes = in.take(length)) == nullptr) {
      // A refused part hands out no messages, not even those framed correctly before the bad one.
      p.messages.clear();
      return p.refuse(parse_status::truncated, size - in.left(), "truncated message"), p;
    }
    p.messages.emplace_back(bytes, length);
  }
  if (in.left() != 0) {
    p.messages.clear();
    return p.refuse(parse_status::malformed, size - in.left(), "trailing bytes"), p;
  }
  p.status = parse_status::ok;
  return p;
}

}  // namespace navo::detail
