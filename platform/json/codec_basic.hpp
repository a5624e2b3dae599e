// The codec of built-in field types (bool, integers, floats, strings, paths, free values,
// optional values, lists, sets, maps). Codec<T> holds, for each supported T, the four operations
// that records are built from. Use the entry points of codec.hpp rather than this header.
// Stateless; safe from any thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/content.hpp"
#include "platform/json/error.hpp"
#include "platform/json/messages.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"
#include "platform/json/value_builder.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::json {

// Reading from a tree: a Value, or Content held from text. Each Codec<T> has
//   template <class Out> static void write(Out&, const T&);       Out: Writer or ValueBuilder
//   static bool read(Reader&, T&, Hint);                           from text
//   template <class N> static bool read(N&, T&, TreeIn&, Hint);     N: const Value, const
//                                                                   Content, or Content
// Readers return false with the error in the Reader or the TreeIn. A reader of a Content that is
// not const may move strings out of it.
struct TreeIn {
  // Inside a value that was held whole: a tag may also be a variant index.
  bool held = false;
  Error error;

  bool fail(std::string message) {
    error = data_error(std::move(message));
    return false;
  }
  template <class N>
  bool fail_type(const N& found, std::string_view expected) {
    return fail(invalid_type(describe(found), expected));
  }
};

template <class N>
inline constexpr bool kMovable = !std::is_const_v<N>;

template <class T>
struct Codec;  // specialised for every supported type

template <class T>
concept Encodable = requires {
  Codec<T>{};
};

template <>
struct Codec<bool> {
  template <class Out>
  static void write(Out& o, bool v) {
    o.boolean(v);
  }
  static bool read(Reader& in, bool& out, Hint) {
    int c = in.peek();
    if (c == 't' || c == 'f') return in.read_bool(out);
    return in.fail_invalid_type("a boolean");
  }
  template <class N>
  static bool read(N& n, bool& out, TreeIn& t, Hint) {
    if (!n.is_bool()) return t.fail_type(n, "a boolean");
    out = n.as_bool();
    return true;
  }
};

template <class I>
constexpr const char* integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    return "u64";
  }
}

template <PlainInteger I>
requires(sizeof(I) <= 8) struct Codec<I> {
  static const char* name(Hint h) { return h.int_name ? h.int_name : integer_name<I>(); }

  template <class Out>
  static void write(Out& o, I v) {
    if constexpr (std::is_signed_v<I>) {
      o.i64(v);
    } else {
      o.u64(v);
    }
  }
  static bool from_u64(uint64_t u, I& out) {
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(u);
    return true;
  }
  static bool from_i64(int64_t i, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<I>::min())) return false;
      out = static_cast<I>(i);
      return true;
    }
  }
  static std::string out_of_range(uint64_t u, int64_t i, bool negative, Hint h) {
    return invalid_value("integer `" + (negative ? std::to_string(i) : std::to_string(u)) + "`",
                         name(h));
  }

  static bool read(Reader& in, I& out, Hint h) {
    int c = in.peek();
    if (c != '-' && (c < '0' || c > '9')) return in.fail_invalid_type(name(h));
    Number n;
    if (!in.read_number(n)) return false;
    if (n.kind == Kind::U64) {
      return from_u64(n.u, out) || in.fail_data(out_of_range(n.u, 0, false, h));
    }
    if (n.kind == Kind::I64) {
      return from_i64(n.i, out) || in.fail_data(out_of_range(0, n.i, true, h));
    }
    return in.fail_data(invalid_type(describe_float(n.f), name(h)));
  }
  template <class N>
  static bool read(N& n, I& out, TreeIn& t, Hint h) {
    if (n.is_u64())
      return from_u64(n.as_u64(), out) || t.fail(out_of_range(n.as_u64(), 0, false, h));
    if (n.is_i64())
      return from_i64(n.as_i64(), out) || t.fail(out_of_range(0, n.as_i64(), true, h));
    return t.fail_type(n, name(h));
  }
};

template <std::floating_point F>
requires(std::same_as<F, float> || std::same_as<F, double>) struct Codec<F> {
  static constexpr const char* kName = sizeof(F) == 4 ? "f32" : "f64";

  template <class Out>
  static void write(Out& o, F v) {
    if constexpr (sizeof(F) == 4) {
      o.f32(v);
    } else {
      o.f64(v);
    }
  }
  // A number beyond the range of a 32-bit field becomes an infinity (written back as null).
  static F narrow(double d) {
    if constexpr (sizeof(F) == 4) {
      if (std::fabs(d) > std::numeric_limits<float>::max()) {
        return std::copysign(std::numeric_limits<float>::infinity(),
                             static_cast<float>(d > 0 ? 1 : -1));
      }
    }
    return static_cast<F>(d);
  }
  static bool read(Reader& in, F& out, Hint) {
    int c = in.peek();
    if (c != '-' && (c < '0' || c > '9')) return in.fail_invalid_type(kName);
    Number n;
    if (!in.read_number(n)) return false;
    if (n.kind == Kind::U64) {
      out = static_cast<F>(n.u);
    } else if (n.kind == Kind::I64) {
      out = static_cast<F>(n.i);
    } else {
      out = narrow(n.f);
    }
    return true;
  }
  template <class N>
  static bool read(N& n, F& out, TreeIn& t, Hint) {
    if (n.is_u64()) {
      out = static_cast<F>(n.as_u64());
    } else if (n.is_i64()) {
      out = static_cast<F>(n.as_i64());
    } else if (n.is_f64()) {
      out = narrow(n.as_f64());
    } else {
      return t.fail_type(n, kName);
    }
    return true;
  }
};

template <>
struct Codec<std::string> {
  template <class Out>
  static void write(Out& o, const std::string& v) {
    o.string(v);
  }
  static bool read(Reader& in, std::string& out, Hint) {
    if (in.peek() == '"') return in.read_string(out);
    return in.fail_invalid_type("a string");
  }
  template <class N>
  static bool read(N& n, std::string& out, TreeIn& t, Hint) {
    if (!n.is_string()) return t.fail_type(n, "a string");
    if constexpr (kMovable<N>) {
      out = std::move(n.as_string());
    } else {
      out = n.as_string();
    }
    return true;
  }
};

// A path is its text; writing one that is not UTF-8 fails (the text is still completed, with
// the bad bytes replaced).
template <>
struct Codec<std::filesystem::path> {
  template <class Out>
  static void write(Out& o, const std::filesystem::path& v) {
    const std::string& s = v.native();
    if (is_valid_utf8(s)) return o.string(s);
    o.fail(data_error("path contains invalid UTF-8 characters"));
    o.string(lossy_utf8(s));
  }
  static bool read(Reader& in, std::filesystem::path& out, Hint) {
    std::string s;
    if (in.peek() != '"') return in.fail_invalid_type("path string");
    if (!in.read_string(s)) return false;
    out = std::move(s);
    return true;
  }
  template <class N>
  static bool read(N& n, std::filesystem::path& out, TreeIn& t, Hint) {
    if (!n.is_string()) return t.fail_type(n, "path string");
    out = n.as_string();
    return true;
  }
};

template <>
struct Codec<Value> {
  template <class Out>
  static void write(Out& o, const Value& v) {
    o.value(v);
  }
  static bool read(Reader& in, Value& out, Hint) { return in.read_value(out); }
  template <class N>
  static bool read(N& n, Value& out, TreeIn&, Hint) {
    if constexpr (std::is_same_v<std::remove_const_t<N>, Value>) {
      out = n;
    } else if constexpr (kMovable<N>) {
      out = to_value(std::move(n));
    } else {
      out = to_value(n);
    }
    return true;
  }
};

// Missing or null is absent.
template <Encodable T>
struct Codec<std::optional<T>> {
  template <class Out>
  static void write(Out& o, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(o, *v);
    } else {
      o.null();
    }
  }
  static bool read(Reader& in, std::optional<T>& out, Hint h) {
    if (in.peek() == 'n') {
      out.reset();
      return in.read_null();
    }
    return Codec<T>::read(in, out.emplace(), h);
  }
  template <class N>
  static bool read(N& n, std::optional<T>& out, TreeIn& t, Hint h) {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(n, out.emplace(), t, h);
  }
};

// Sequences: std::vector and std::set, read from a JSON array.
template <class C>
struct SequenceCodec {
  using T = typename C::value_type;

  static void add(C& out, T&& v) {
    if constexpr (requires { out.push_back(std::move(v)); }) {
      out.push_back(std::move(v));
    } else {
      out.insert(std::move(v));
    }
  }
  template <class Out>
  static void write(Out& o, const C& v) {
    o.begin_array();
    for (const auto& e : v) Codec<T>::write(o, e);
    o.end_array();
  }
  static bool read(Reader& in, C& out, Hint h) {
    if (in.peek() != '[') return in.fail_invalid_type("a sequence");
    if (!in.begin_array()) return false;
    while (in.next_element()) {
      if constexpr (requires { out.emplace_back(); } && !std::is_same_v<T, bool>) {
        if (!Codec<T>::read(in, out.emplace_back(), h)) return false;
      } else {
        T v{};
        if (!Codec<T>::read(in, v, h)) return false;
        add(out, std::move(v));
      }
    }
    return !in.failed();
  }
  template <class N>
  static bool read(N& n, C& out, TreeIn& t, Hint h) {
    if (!n.is_array()) return t.fail_type(n, "a sequence");
    auto& items = n.as_array();
    if constexpr (requires { out.reserve(items.size()); }) out.reserve(items.size());
    for (auto& e : items) {
      if constexpr (requires { out.emplace_back(); } && !std::is_same_v<T, bool>) {
        if (!Codec<T>::read(e, out.emplace_back(), t, h)) return false;
      } else {
        T v{};
        if (!Codec<T>::read(e, v, t, h)) return false;
        add(out, std::move(v));
      }
    }
    return true;
  }
};

template <Encodable T, class A>
struct Codec<std::vector<T, A>> : SequenceCodec<std::vector<T, A>> {};
template <Encodable T, class C, class A>
struct Codec<std::set<T, C, A>> : SequenceCodec<std::set<T, C, A>> {};

// Map keys: text as is, or a plain choice by its name.
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static std::string_view text(const std::string& k) { return k; }
  static bool parse(std::string_view s, std::string& out, std::string&) {
    out.assign(s);
    return true;
  }
};

// Maps from text or from a plain choice, as objects. Of a key given twice, the later wins.
template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;

  template <class Out>
  static void write(Out& o, const M& m) {
    o.begin_object();
    for (const auto& [k, v] : m) {
      o.key(MapKey<K>::text(k));
      Codec<V>::write(o, v);
    }
    o.end_object();
  }
  static bool read(Reader& in, M& out, Hint h) {
    if (in.peek() != '{') return in.fail_invalid_type("a map");
    if (!in.begin_object()) return false;
    std::string_view key;
    std::string message;
    while (in.next_key(key)) {
      K k{};
      if (!MapKey<K>::parse(key, k, message)) return in.fail_data_at(in.key_end(), message);
      auto [it, inserted] = out.try_emplace(std::move(k));
      if (!inserted) it->second = V{};
      if (!Codec<V>::read(in, it->second, h)) return false;
    }
    return !in.failed();
  }
  template <class N>
  static bool read(N& n, M& out, TreeIn& t, Hint h) {
    if (!n.is_object()) return t.fail_type(n, "a map");
    std::string message;
    for (auto& [key, v] : n.as_object()) {
      K k{};
      if (!MapKey<K>::parse(key, k, message)) return t.fail(message);
      auto [it, inserted] = out.try_emplace(std::move(k));
      if (!inserted) it->second = V{};
      if (!Codec<V>::read(v, it->second, t, h)) return false;
    }
    return true;
  }
};

template <class K>
concept MapKeyType = requires {
  MapKey<K>{};
};

template <MapKeyType K, Encodable V, class C, class A>
struct Codec<std::map<K, V, C, A>> : MapCodec<std::map<K, V, C, A>> {};
template <MapKeyType K, Encodable V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : MapCodec<std::unordered_map<K, V, H, E, A>> {};

}  // namespace ovrin::json
