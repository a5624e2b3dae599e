// The codec of a UTC date-time: written as RFC 3339 text ("YYYY-MM-DDTHH:MM:SS[.fff]Z"), read
// with any offset and converted to UTC. Header-only over ovrin::time; stateless.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/codec_basic.hpp"
#include "platform/time/rfc3339.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::json {

inline constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

// A UTC date-time: written "YYYY-MM-DDTHH:MM:SS[.fff]Z"; read with any offset, as UTC.
template <>
struct Codec<ovrin::time::UtcTime> {
  template <class Out>
  static void write(Out& o, const ovrin::time::UtcTime& t) {
    o.string(ovrin::time::format_rfc3339(t));
  }
  static bool read(Reader& in, ovrin::time::UtcTime& out, Hint) {
    if (in.peek() != '"') return in.fail_invalid_type(kDateTimeExpected);
    std::string_view text;
    if (!in.read_string_view(text)) return false;
    auto t = ovrin::time::parse_rfc3339(text);
    if (!t) return in.fail_data(std::string(ovrin::time::message(t.error())));
    out = *t;
    return true;
  }
  template <class N>
  static bool read(N& n, ovrin::time::UtcTime& out, TreeIn& t, Hint) {
    if (!n.is_string()) return t.fail_type(n, kDateTimeExpected);
    auto parsed = ovrin::time::parse_rfc3339(n.as_string());
    if (!parsed) return t.fail(std::string(ovrin::time::message(parsed.error())));
    out = *parsed;
    return true;
  }
};

}  // namespace ovrin::json
