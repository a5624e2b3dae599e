// Field types that the record families share beyond the codec's built-in ones (the UTC
// date-time codec is platform's): a float that reads null back as its default (a
// non-finite float is written as null, and a stored file must stay readable). Stateless.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "platform/json/codec_basic.hpp"
#include "platform/json/codec_time.hpp"

namespace ovrin::code {

// A float member whose JSON null reads as kDefault. Converts to and from F so that it reads
// like a plain float in code.
template <std::floating_point F, F kDefault = F{0}>
struct NullAsDefault {
  F value = kDefault;

  constexpr NullAsDefault() = default;
  constexpr NullAsDefault(F v) : value(v) {}  // NOLINT: implicit by design
  // Comparison goes through the conversion, as for a plain float.
  constexpr operator F() const { return value; }  // NOLINT
};

}  // namespace ovrin::code

namespace ovrin::json {

template <std::floating_point F, F kDefault>
struct Codec<ovrin::code::NullAsDefault<F, kDefault>> {
  using T = ovrin::code::NullAsDefault<F, kDefault>;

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
