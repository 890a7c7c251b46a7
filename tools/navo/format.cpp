/*
 * Turns numbers, text and stream metadata into the strings that the commands print. The number
 * helpers give compact text, while printable(), json_string() and csv_field() each escape for one
 * destination, so a string must go through the one that matches where it is written. print_tree()
 * and description_json() walk a description with the same scheme: a vector is the stack, its last
 * entry is the next element at the current depth, and that entry moves on to the sibling before
 * any children are pushed.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "navo/common.hpp"

namespace navo_cli {
namespace {

template <class T>
std::string shortest(T value) {
  // Not-a-number and infinity are spelled here because the library's own text for them, such as a
  // signed or annotated nan, can differ between implementations.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision argument to_chars picks the fewest digits that read back as the same T, so
  // the type matters: 0.1f gives "0.1", but widened to double it would give "0.10000000149011612".
  // It writes no terminating zero, hence the string is built from the end pointer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string format_number(double value) {
  return shortest(value);
}
std::string format_number(float value) {
  return shortest(value);
}

std::string format_timestamp(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

std::string as_declared(const std::string& text) {
  // Only text that is exactly a float written to nine significant digits, as a producer's
  // number conversion writes a float constant, is shortened; anything else is left as it is.
  if (text.empty() || text.size() > 32) return text;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double read = std::strtod(begin, &end);
  // The end check refuses text with anything after the number, such as "45.6 m", and text with an
  // embedded zero byte, where strtod stops early. The finite check refuses "inf", "nan" and
  // numbers too large for a double.
  if (end != begin + text.size() || !std::isfinite(read)) return text;
  const auto single = static_cast<float>(read);
  char nine[64];
  std::snprintf(nine, sizeof nine, "%.9g", static_cast<double>(single));
  // Converting back proves the origin of the text: "45.5999985" reads as the float nearest 45.6,
  // which prints as "45.5999985" again, so "45.6" is returned. "0.1" prints as "0.100000001", does
  // not match, and stays as it was.
  return text == nine ? format_number(single) : text;
}

std::string format_seconds(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f s", seconds);
  return buffer;
}

std::string format_rate(double nominal_srate) {
  if (nominal_srate == 0.0) return "irregular";
  return format_number(nominal_srate) + " Hz";
}

std::string printable(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape_byte = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    // Plain char may be signed, in which case a byte from 0x80 up would be negative and pass the
    // ASCII test below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\x1b':
          out += "\\e";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            escape_byte(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the first byte, each further byte 10xxxxxx, no
    // overlong form, no surrogate, nothing past U+10FFFF.
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // The mask keeps the payload bits of the first byte and each further byte adds six. For the
    // euro sign, bytes e2 82 ac, code goes from 2 to 0x82 to 0x20ac.
    std::uint32_t code = length == 4 ? c & 7u : length == 3 ? c & 15u : c & 31u;
    // The length check comes before the loop, which stops as soon as valid is false, so a sequence
    // cut off by the end of the text is not read past it.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3fu);
    }
    // Indexed by sequence length: the smallest code that needs that many bytes. The pair c0 af
    // decodes to 0x2f, below 0x80, and is refused as overlong.
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    valid =
        valid && code >= least[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    if (!valid) {
      // Just one byte is consumed, so decoding starts afresh at the next one. In e2 followed by
      // "A", the e2 is escaped and the "A" still prints as itself.
      escape_byte(c);
      ++i;
    } else if (code < 0xa0) {  // a C1 control
      out += "\\u00";
      out += hex[code >> 4];
      out += hex[code & 15];
      i += length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string json_string(const std::string& text) {
  // Invalid UTF-8 from a producer becomes U+FFFD rather than an exception mid-stream.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Quotes inside a quoted field are doubled, so a"b becomes "a""b".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// The result has channel_count() entries whatever the description holds: surplus channel elements
// are ignored, and an empty label is replaced by one made from the index.
std::vector<std::string> channel_labels(const navo::stream_info& info) {
  const auto count = static_cast<std::size_t>(info.channel_count());
  std::vector<std::string> labels;
  labels.reserve(count);
  auto channel = info.desc().child("channels").child("channel");
  for (std::size_t i = 0; i < count; ++i) {
    std::string label = channel.child_value("label");
    labels.push_back(label.empty() ? "ch" + std::to_string(i) : label);
    channel = channel.next_sibling("channel");
  }
  std::set<std::string> taken;
  // The first holder of a label keeps it, and later ones try suffixes until one is free. A
  // generated name counts as taken too: X, X, X.1 becomes X, X.1, X.1.1. The label is overwritten
  // once a candidate is accepted, so suffixes do not pile up during the search.
  for (auto& label : labels) {
    if (taken.insert(label).second) continue;
    for (int n = 1;; ++n) {
      std::string candidate = label + "." + std::to_string(n);
      if (taken.insert(candidate).second) {
        label = std::move(candidate);
        break;
      }
    }
  }
  return labels;
}

namespace {

// Returns how many elements lie beneath element, counted without recursion.
std::size_t count_descendants(const navo::xml_element& element) {
  std::size_t count = 0;
  // Starting from the first child leaves out the element itself and its siblings. Each element
  // taken off adds its next sibling and its first child, so each one below is counted once.
  std::vector<navo::xml_element> pending{element.first_child()};
  while (!pending.empty()) {
    const navo::xml_element current = pending.back();
    pending.pop_back();
    if (!current) continue;
    ++count;
    pending.push_back(current.next_sibling());
    pending.push_back(current.first_child());
  }
  return count;
}

}  // namespace

// Both walks keep their own stack of open elements instead of recursing: a producer's
// description may nest far deeper than a thread's stack allows, and the library accepts it.

void print_tree(std::ostream& out, const navo::xml_element& element, int indent) {
  // next[i]: the element to print next at depth i + 1, or empty when that level is done.
  std::vector<navo::xml_element> next{element.first_child()};
  while (!next.empty()) {
    const navo::xml_element current = next.back();
    if (!current) {
      next.pop_back();
      continue;
    }
    // This must happen before the children are pushed, since back() then means the deeper level.
    // When that level is popped, the walk resumes at this sibling.
    next.back() = current.next_sibling();
    // Children of the starting element are printed at indent itself, and each deeper level adds
    // two spaces. A negative indent would wrap in the cast, so callers must pass zero or more.
    const std::string pad(static_cast<std::size_t>(indent) + 2 * (next.size() - 1), ' ');
    const std::string value = as_declared(current.value());
    out << pad << printable(current.name());
    if (!value.empty()) out << ": " << printable(value);
    out << '\n';
    if (!current.first_child()) continue;
    // An element at the deepest level is still printed, but its children are not pushed, so the
    // stack holds at most max_description_depth entries.
    if (next.size() >= max_description_depth) {
      out << pad << "  ... " << count_descendants(current) << " more elements nested deeper than "
          << max_description_depth << " levels (--xml prints them)\n";
      continue;
    }
    next.push_back(current.first_child());
  }
}

// open() leaves an object's children array unclosed, and the "]}" written when a level runs out
// closes the parent of that level. A childless element still pushes an empty level, which closes
// it on the next turn. The last pop closes the root opened before the loop.
std::string description_json(const navo::xml_element& element) {
  std::string out;
  const auto open = [&out](const navo::xml_element& e) {
    out += "{\"name\":" + json_string(e.name()) + ",\"value\":" + json_string(e.value()) +
           ",\"children\":[";
  };
  open(element);
  // next[i]: the element to write next at depth i + 1; first[i]: whether none was written yet.
  std::vector<navo::xml_element> next{element.first_child()};
  // Runs parallel to next, so the two must be pushed and popped together.
  std::vector<bool> first{true};
  while (!next.empty()) {
    const navo::xml_element current = next.back();
    if (!current) {
      out += "]}";
      next.pop_back();
      first.pop_back();
      continue;
    }
    next.back() = current.next_sibling();
    if (!first.back()) out += ',';
    first.back() = false;
    open(current);
    // No level is pushed for a cut element, so its brackets are closed right here. A childless
    // element at the same depth takes the normal path and gets no "cut" key.
    if (current.first_child() && next.size() >= max_description_depth) {
      out += "],\"cut\":true}";
      continue;
    }
    next.push_back(current.first_child());
    first.push_back(true);
  }
  return out;
}

// The ordered JSON type keeps the keys in the order written here, where the plain one would sort
// them by name.
nlohmann::ordered_json declaration_fields(const navo::stream_info& info) {
  return {{"name", info.name()},
          {"type", info.type()},
          {"channel_count", info.channel_count()},
          {"nominal_srate", info.nominal_srate()},
          {"channel_format", navo::format_name(info.channel_format())},
          {"source_id", info.source_id()},
          {"hostname", info.hostname()},
          {"uid", info.uid()},
          {"created_at", info.created_at()},
          {"version", info.version()},
          {"private", info.is_private()}};
}

// The tuples compare key by key, so the host matters just between equal names and the uid between
// equal hosts. Identical keys give false both ways, as std::sort requires.
bool listed_before(const navo::stream_info& a, const navo::stream_info& b) {
  return std::tie(a.name(), a.hostname(), a.uid()) < std::tie(b.name(), b.hostname(), b.uid());
}

}  // namespace navo_cli
