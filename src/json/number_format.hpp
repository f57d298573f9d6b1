// Shortest round-trip decimal forms of floating-point numbers.
#pragma once

#include <string>

namespace kestrane::json_detail {

// JSON form: a float that stays a float when read back ("0.7", "1.0", "1e20", "-0.0").
// Non-finite values, which JSON cannot hold, are written as null.
void append_f32_json(std::string& out, float value);
void append_f64_json(std::string& out, double value);

// Plain decimal form, never with an exponent; integral values carry no fraction ("1", "0.75").
void append_f32_plain(std::string& out, float value);
void append_f64_plain(std::string& out, double value);

}  // namespace kestrane::json_detail
