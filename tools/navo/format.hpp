#pragma once

// Text forms shared by the subcommands: numbers, quoting, channel labels, the description tree.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "navo/stream_info.hpp"
#include "navo/xml_element.hpp"

namespace navo_cli {

// Returns the shortest text that reads back as the same double ("0.1", "30", "nan", "-inf").
std::string format_number(double value);
// Returns the shortest text that reads back as the same float.
std::string format_number(float value);
// Returns a time stamp in seconds with microsecond digits ("1234.500000").
std::string format_timestamp(double seconds);
// Returns a number in a description as its producer declared it: text that is a float
// written to nine significant digits ("45.5999985") becomes the shortest text of that float
// ("45.6"); any other text comes back unchanged ("0.0", "0.1", "70", "Kinect").
std::string as_declared(const std::string& text);
// Returns a duration for people, to the millisecond: "59.733 s".
std::string format_seconds(double seconds);
// Returns the declared rate for people: "30 Hz", or "irregular" for 0.
std::string format_rate(double nominal_srate);

// Returns text from the network or a file as it may reach a terminal: control characters
// (C0, DEL and C1, such as ESC or a carriage return) as "\e", "\r", "\n", "\t" or "\xHH" /
// "\u0085", bytes that are no UTF-8 as "\xHH", and a backslash as "\\", so an escaped text
// never reads as another; everything else unchanged.
std::string printable(std::string_view text);

// Returns text as a JSON string literal, quotes included.
std::string json_string(const std::string& text);
// Returns text as one CSV field: unchanged, or quoted when it holds a comma, quote or line break.
std::string csv_field(const std::string& text);

// Returns one label per channel, from the description document's channels/channel/label.
// A channel without a label is called "ch<index>"; a label seen before gets ".1", ".2", ...
// so every label is unique (two people's "HipCenter_X" become "HipCenter_X", "HipCenter_X.1").
std::vector<std::string> channel_labels(const navo::stream_info& info);

// Returns the declaration's fields, without its description, as a JSON object in the order
// a declaration lists them.
nlohmann::ordered_json declaration_fields(const navo::stream_info& info);

// Orders streams for people: by name, then host, then uid.
bool listed_before(const navo::stream_info& a, const navo::stream_info& b);

// How many levels below the description's root the tools show. Real descriptions are a few
// levels deep; what lies deeper is summarised, never walked by recursion.
constexpr std::size_t max_description_depth = 64;

// Prints the children of element as an indented tree, one element a line: "name: value" for
// an element holding text (numbers as_declared()), "name" followed by its children for one holding
// elements. An element max_description_depth levels down is followed by one line counting what it
// holds.
void print_tree(std::ostream& out, const navo::xml_element& element, int indent);

// Returns element as nested JSON objects {"name", "value", "children": [...]}. An element
// max_description_depth levels down has no children listed and "cut": true if it had some.
std::string description_json(const navo::xml_element& element);

}  // namespace navo_cli
