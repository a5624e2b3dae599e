// Field types that records share beyond the codec's built-in ones: a UTC date-time written as
// RFC 3339 text (in UtcTime's range or the wide one), and a float that reads null back as its default (a non-finite float is written
// as null, and a stored file must stay readable). Stateless.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "platform/json/codec_basic.hpp"
#include "platform/time/rfc3339.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::json {

// A float member whose JSON null reads as its default, Num / Den (a ratio rather than a float
// template argument, which not every supported compiler takes). Converts to and from F so that
// it reads like a plain float in code.
template <std::floating_point F, long long Num = 0, long long Den = 1>
struct NullAsDefault {
  static constexpr F kDefault = static_cast<F>(Num) / static_cast<F>(Den);
  F value = kDefault;

  constexpr NullAsDefault() = default;
  constexpr NullAsDefault(F v) : value(v) {}  // NOLINT: implicit by design
  // Comparison goes through the conversion, as for a plain float.
  constexpr operator F() const { return value; }  // NOLINT
};

inline constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

// A date-time as RFC 3339 text: written by Format, read by Parse (any offset, as UTC).
template <class T, std::string (*Format)(T), Result<T, ovrin::time::TimeError> (*Parse)(std::string_view)>
struct DateTimeCodec {
  template <class Out>
  static void write(Out& o, const T& t) {
    o.string(Format(t));
  }
  static bool read(Reader& in, T& out, Hint) {
    if (in.peek() != '"') return in.fail_invalid_type(kDateTimeExpected);
    std::string_view text;
    if (!in.read_string_view(text)) return false;
    auto t = Parse(text);
    if (!t) return in.fail_data(std::string(ovrin::time::message(t.error())));
    out = *t;
    return true;
  }
  template <class N>
  static bool read(N& n, T& out, TreeIn& t, Hint) {
    if (!n.is_string()) return t.fail_type(n, kDateTimeExpected);
    auto parsed = Parse(n.as_string());
    if (!parsed) return t.fail(std::string(ovrin::time::message(parsed.error())));
    out = *parsed;
    return true;
  }
};

// A UTC date-time: written "YYYY-MM-DDTHH:MM:SS[.fff]Z".
template <>
struct Codec<ovrin::time::UtcTime>
    : DateTimeCodec<ovrin::time::UtcTime, ovrin::time::format_rfc3339, ovrin::time::parse_rfc3339> {};

// The same over the whole range of RFC 3339 text, signed years beyond 0000-9999 included.
template <>
struct Codec<ovrin::time::WideUtcTime>
    : DateTimeCodec<ovrin::time::WideUtcTime, ovrin::time::format_rfc3339_wide,
                    ovrin::time::parse_rfc3339_wide> {};

template <std::floating_point F, long long Num, long long Den>
struct Codec<NullAsDefault<F, Num, Den>> {
  using T = NullAsDefault<F, Num, Den>;
  static constexpr F kDefault = T::kDefault;

  template <class Out>
  static void write(Out& o, const T& v) {
    Codec<F>::write(o, v.value);
  }
  static bool read(Reader& in, T& out, Hint h) {
    if (in.peek() == 'n') {
      out.value = kDefault;
      return in.read_null();
    }
    return Codec<F>::read(in, out.value, h);
  }
  template <class N>
  static bool read(N& n, T& out, TreeIn& t, Hint h) {
    if (n.is_null()) {
      out.value = kDefault;
      return true;
    }
    return Codec<F>::read(n, out.value, t, h);
  }
};

}  // namespace ovrin::json
