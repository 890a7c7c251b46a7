/*
 * Turns service requests and answers into a name frame plus a payload frame, and back again. The
 * names table ties both directions together: encoders take a name from it, and parsers look the
 * received name up before they choose a payload layout. A request's payload starts with the stream
 * key, which parse_request() compares before it looks at anything else, while answers go without
 * it. Parsers report bad input as an empty optional, and payloads of fixed layout must have
 * exactly the expected length.
 */
#include "wire/service_protocol.hpp"

#include <array>
#include <type_traits>

#include "wire/bytes.hpp"

namespace navo::detail {

namespace {

struct named {
  service_request request;
  std::string_view name;
};
// Searched in both directions. The names are string literals, so the views handed out by
// request_name() stay valid for the whole run.
constexpr std::array<named, 5> names = {{
    {service_request::info, "info"},
    {service_request::time, "time"},
    {service_request::sync, "sync"},
    {service_request::subscribed, "subscribed"},
    {service_request::history, "history"},  // from protocol version 103
}};

// The body's alternatives come in the order of the enumeration.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(service_request::subscribed),
                                              service_request_body>,
                   subscribed_notice>);
// The variant's index is used as the enumeration value, so a new alternative must go at the same
// position in service_request_body as in service_request.
service_request kind_of(const service_request_body& request) noexcept {
  return static_cast<service_request>(request.index());
}

}  // namespace

std::string_view request_name(service_request request) noexcept {
  for (const named& n : names) {
    if (n.request == request) return n.name;
  }
  // A value outside the table gives an empty view.
  return {};
}

std::optional<service_request> request_named(std::string_view name) noexcept {
  for (const named& n : names) {
    if (n.name == name) return n.request;
  }
  return std::nullopt;
}

service_frames encode_request(std::uint64_t key, const service_request_body& request) {
  service_frames out{request_name(kind_of(request)), {}};
  std::string& p = out.payload;
  // The key comes first for every kind. An info request adds nothing after it, so its payload is
  // exactly 8 bytes.
  put_le(p, key);
  std::visit(
      [&](const auto& r) {
        using type = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<type, time_request>) {
          put_le(p, r.sent);
        } else if constexpr (std::is_same_v<type, sync_request>) {
          put_le(p, r.token);
        } else if constexpr (std::is_same_v<type, subscribed_notice>) {
          put_le(p, r.token);
          put_le(p, r.proof);
          // The address form is not marked in the payload. Its length tells the receiver: 8 + 8 +
          // 2 = 18 bytes after the key for a port, 8 + 8 + 8 = 24 for an inode.
          if (r.local) {
            put_le(p, r.inode);
          } else {
            put_le(p, r.port);
          }
        } else if constexpr (std::is_same_v<type, history_request>) {
          p += encode_history_request(r);
        }
      },
      request);
  return out;
}

std::optional<service_request_body> parse_request(std::string_view name, const void* payload,
                                                  std::size_t size, std::uint64_t key) {
  byte_reader in(payload, size);
  std::uint64_t their_key = 0;
  // A payload shorter than the key fails here too, so everything below can count on the key having
  // been consumed.
  if (!in.read(their_key) || their_key != key) return std::nullopt;
  const std::optional<service_request> kind = request_named(name);
  if (!kind) return std::nullopt;
  // Bytes after the key. A time request of 16 bytes in all leaves 8.
  const std::size_t left = in.left();
  switch (*kind) {
    case service_request::info:
      if (left != 0) return std::nullopt;
      return info_request{};
    case service_request::time: {
      time_request r;
      if (left != 8 || !in.read(r.sent)) return std::nullopt;
      return r;
    }
    case service_request::sync: {
      sync_request r;
      if (left != 8 || !in.read(r.token)) return std::nullopt;
      return r;
    }
    case service_request::subscribed: {
      subscribed_notice r;
      // With one of the two lengths established, the token and proof reads below cannot run short,
      // which is why their results are dropped.
      if (left != tcp_notice_bytes && left != local_notice_bytes) return std::nullopt;
      (void)in.read(r.token);
      (void)in.read(r.proof);
      r.local = left == local_notice_bytes;
      if (!(r.local ? in.read(r.inode) : in.read(r.port))) return std::nullopt;
      return r;
    }
    case service_request::history: {
      // This request has no single fixed length, so its codec gets all the remaining bytes and
      // decides whether they are valid.
      const auto parsed = parse_history_request(in.take(left), left);
      if (!parsed) return std::nullopt;
      return history_request(parsed);
    }
  }
  return std::nullopt;
}

service_frames encode_answer(const info_answer& answer) {
  // The XML is copied into the payload, so the answer's view need not outlive this call.
  return {request_name(service_request::info), std::string(answer.xml)};
}

service_frames encode_answer(const time_answer& answer) {
  service_frames out{request_name(service_request::time), {}};
  put_le(out.payload, answer.sent);
  put_le(out.payload, answer.received);
  put_le(out.payload, answer.answered);
  return out;
}

service_frames encode_answer(const sync_answer& answer) {
  service_frames out{request_name(service_request::sync), {}};
  put_le(out.payload, answer.token);
  return out;
}

std::optional<service_answer> parse_answer(std::string_view name, const void* payload,
                                           std::size_t size) {
  const std::optional<service_request> kind = request_named(name);
  if (!kind) return std::nullopt;
  byte_reader in(payload, size);
  switch (*kind) {
    case service_request::info:
      // Any length is accepted and the text is not copied: the payload must live as long as the
      // answer is used.
      return info_answer{std::string_view(static_cast<const char*>(payload), size)};
    case service_request::time: {
      time_answer a;
      // Three 8-byte clock values, in the order encode_answer() wrote them.
      if (size != 24) return std::nullopt;
      (void)in.read(a.sent);
      (void)in.read(a.received);
      (void)in.read(a.answered);
      return a;
    }
    case service_request::sync: {
      sync_answer a;
      if (size != 8) return std::nullopt;
      (void)in.read(a.token);
      return a;
    }
    case service_request::history:
      // Only the pointer and size are passed on. The part is not decoded or checked here.
      return history_answer{payload, size};
    case service_request::subscribed:
      break;  // a notice is not answered
  }
  return std::nullopt;
}

}  // namespace navo::detail
