// Shortest round-trip digits from std::to_chars, laid out as JSON or plain decimal.
#include "json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/codec.hpp"

namespace kestrane::json_detail {
namespace {

// The shortest digits of |value| and the position of the decimal point:
// |value| == 0.DIGITS * 10^point.
struct Digits {
  char buf[32];
  int count = 0;
  int point = 0;
};

template <class F>
Digits shortest_digits(F value) {
  char sci[64];
  Digits d;
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  // Form: D[.DDD]e(+|-)XX
  while (p < end && *p != 'e') {
    if (*p != '.') d.buf[d.count++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) exp = std::atoi(std::string(p + 1, end).c_str());
  // Drop trailing zeros of the mantissa ("1e+20" has none, "0e+00" is zero).
  while (d.count > 1 && d.buf[d.count - 1] == '0') --d.count;
  d.point = exp + 1;
  return d;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

// The layout of the usual shortest-float JSON writers: plain notation while the
// decimal point lies within `max_int_digits` digits, exponent notation beyond.
template <class F>
void append_json(std::string& out, F value, int max_int_digits) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return;
  }
  const Digits d = shortest_digits(value);
  const int n = d.count;
  const int kk = d.point;
  const std::string_view digits(d.buf, static_cast<std::size_t>(n));
  if (n <= kk && kk <= max_int_digits) {
    out.append(digits);
    append_zeros(out, kk - n);
    out.append(".0");
  } else if (0 < kk && kk <= max_int_digits) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    append_zeros(out, -kk);
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

template <class F>
void append_plain(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) {
    out.append("inf");
    return;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  const Digits d = shortest_digits(value);
  const int n = d.count;
  const int kk = d.point;
  const std::string_view digits(d.buf, static_cast<std::size_t>(n));
  if (kk <= 0) {
    out.append("0.");
    append_zeros(out, -kk);
    out.append(digits);
  } else if (kk >= n) {
    out.append(digits);
    append_zeros(out, kk - n);
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  }
}

}  // namespace

void append_f32_json(std::string& out, float value) { append_json(out, value, 13); }
void append_f64_json(std::string& out, double value) { append_json(out, value, 16); }
void append_f32_plain(std::string& out, float value) { append_plain(out, value); }
void append_f64_plain(std::string& out, double value) { append_plain(out, value); }

}  // namespace kestrane::json_detail

namespace kestrane {

std::string format_f32_shortest(float value) {
  std::string out;
  json_detail::append_f32_plain(out, value);
  return out;
}

}  // namespace kestrane
