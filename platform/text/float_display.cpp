#include "platform/text/float_display.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace ovrin::text {
namespace {

// Lays out the shortest scientific digits ("d.ddde±x") positionally. std::to_chars in fixed
// form is not used: it prints the exact binary value for large numbers (1e23 would show as
// 99999999999999991611392) instead of the shortest digits followed by zeros.
template <class F>
void append_display(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (ec != std::errc()) return;  // unreachable: the buffer fits any float

  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e[+-]xx": gather the digits and the exponent without allocating.
  std::size_t epos = sci.find('e');
  char digit_buf[32];
  int nd = 0;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digit_buf[nd++] = c;
  }
  while (nd > 1 && digit_buf[nd - 1] == '0') --nd;
  std::string_view digits(digit_buf, static_cast<std::size_t>(nd));
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (neg) out.push_back('-');
  // The decimal point sits after `point` digits (may be <= 0 or beyond the digits).
  int point = exp + 1;
  if (digits == "0") {
    out.push_back('0');
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
}

}  // namespace

void append_display_f64(std::string& out, double v) { append_display(out, v); }

std::string display_f64(double v) {
  std::string out;
  append_display(out, v);
  return out;
}

std::string display_f32(float v) {
  std::string out;
  append_display(out, v);
  return out;
}

}  // namespace ovrin::text
