#pragma once

// "Did you mean": the known word nearest to one a person mistyped, offered as a hint and
// never taken in its place.

#include <string>
#include <vector>

namespace navo_cli {

// Returns the known word closest to `given`: one that differs only in letter case, or else
// the nearest within a typo's distance (a letter or two, by the word's length); "" for none.
std::string nearest_word(const std::string& given, const std::vector<std::string>& known);

// Returns " (did you mean 'WORD'?)" for the nearest known word, or "".
std::string did_you_mean(const std::string& given, const std::vector<std::string>& known);

}  // namespace navo_cli
