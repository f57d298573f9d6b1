// What the reader's entry points share with the usage scanner: Boost's parse
// options and the rewrite of exponents Boost refuses.
#pragma once

#include <boost/json/basic_parser.hpp>

#include <string>
#include <string_view>

namespace kestrane::json_detail {

// Strict JSON with the nesting limit kMaxDepth.
boost::json::parse_options strict_options();

// A copy of `text` in which every number's exponent of more than nine digits
// is rewritten, at the same length, as zeros followed by 999999999 (see reader.cpp).
std::string shorten_exponents(std::string_view text);

}  // namespace kestrane::json_detail
