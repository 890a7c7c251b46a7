#pragma once

// The outcome of parsing input from outside the process: a discovery datagram, a data
// message, a part of a history answer, a declaration. Every parser of untrusted input returns
// this shape and never throws for bad input: the status says whether the input was accepted
// and, if not, why; offset says where; description() says it in one line.

#include <cstddef>

namespace navo::detail {

// Why input was refused; ok when it was accepted.
enum class parse_status {
  ok,
  truncated,    // shorter than its header or than the lengths it declares
  oversized,    // longer than the largest input of its kind
  bad_magic,    // not a message of this protocol at all
  bad_version,  // a version this library does not speak
  bad_kind,     // an unknown kind, or a kind the reader does not expect
  foreign,      // well formed, but another stream's
  mismatch,     // its format or channel count differs from the declaration's
  bad_xml,      // not well-formed XML
  malformed,    // a field outside its range, reserved bits set, trailing bytes
};

// Returns a one-line description of status.
constexpr const char* describe(parse_status status) noexcept {
  switch (status) {
    case parse_status::ok:
      return "no error";
    case parse_status::truncated:
      return "shorter than its header or its declared lengths";
    case parse_status::oversized:
      return "longer than the largest message of its kind";
    case parse_status::bad_magic:
      return "not a message of this protocol";
    case parse_status::bad_version:
      return "of a version this library does not speak";
    case parse_status::bad_kind:
      return "of an unexpected kind";
    case parse_status::foreign:
      return "another stream's message";
    case parse_status::mismatch:
      return "format or channel count differs from the declaration";
    case parse_status::bad_xml:
      return "malformed XML";
    case parse_status::malformed:
      return "a field out of range";
  }
  return "unknown status";
}

// What a parser returns: the message's own fields (filled in only when accepted), the status,
// the offset of the offending byte and, where the parser knows more than the status says, a
// closer text (a static string: refusing input allocates nothing).
template <typename Message>
struct parse_result : Message {
  parse_status status = parse_status::truncated;
  std::size_t offset = 0;
  const char* detail = "";

  explicit operator bool() const noexcept { return status == parse_status::ok; }
  // Returns a one-line description of why the input was refused ("no error" when it was not).
  const char* description() const noexcept { return *detail != '\0' ? detail : describe(status); }
  // Marks the result refused: why, at which offset, and a closer text if there is one.
  void refuse(parse_status why, std::size_t at, const char* text = "") noexcept {
    status = why;
    offset = at;
    detail = text;
  }
};

// The message of a parser that fills in a caller's object instead of returning one.
struct no_message {};

}  // namespace navo::detail
