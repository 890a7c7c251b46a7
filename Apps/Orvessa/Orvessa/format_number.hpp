#pragma once

#include <string>

#include <boost/lexical_cast.hpp>

namespace orvessa {

// Returns the number as text: integers in plain decimal, a float with nine significant digits
// and no trailing zeros (70 -> "70", 45.6f -> "45.5999985").
template <class Number>
std::string format_number(Number value) {
  return boost::lexical_cast<std::string>(value);
}

}  // namespace orvessa
