// The codec of described types: records (T::json_record()), plain choices (an enum class with
// json_enum(E) found by argument-dependent lookup) and enumerations with data
// (T::json_enum(), T derived from std::variant). Use the entry points of codec.hpp.
// Descriptions are built once, on first use, thread-safely; the codec is otherwise stateless.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/json/codec_basic.hpp"

namespace ovrin::json {

// Any type with a static json_record() is a record. The description it returns supplies fields,
// name, kSize and stored_count to the functions below.
template <class T>
concept DescribedRecord = requires {
  T::json_record();
};
// Any type with a static json_enum() is an enumeration with data; Codec<T> also requires it to
// derive from a std::variant with one alt<> per alternative.
template <class T>
concept DescribedEnum = requires {
  T::json_enum();
};
// An enum is a plain choice when json_enum can be called with one of its values; the value only
// selects the overload.
template <class E>
concept DescribedChoice = std::is_enum_v<E> && requires(E e) {
  json_enum(e);
};

namespace detail {

// Calls fn(element, index) for each element of the tuple until one returns false.
template <class Tuple, class Fn>
bool each_until(const Tuple& t, Fn&& fn) {
  // The && fold runs left to right and stops at the first false, so i counts the visited elements
  // and later elements are never visited. The result is false only if some call returned false.
  return std::apply(
      [&](const auto&... e) {
        size_t i = 0;
        return (fn(e, i++) && ...);
      },
      t);
}

// Calls fn(std::integral_constant<size_t, I>) for the I equal to i (i < N); returns its result.
template <size_t N, class Fn>
bool with_index(size_t i, Fn&& fn) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool r = false;
    (void)((i == I ? (r = fn(std::integral_constant<size_t, I>{}), true) : false) || ...);
    return r;
  }
  (std::make_index_sequence<N>{});
}

// Declared only, for use in decltype: overload resolution finds the std::variant base of a type
// derived from it.
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

template <class F, class T>
void apply_default(const F& f, T& out) {
  using M = typename F::member_type;
  // Assigns the field's default, converted to the member type. When the description carries no
  // default value, nothing is assigned and the member keeps what it held before the read.
  if constexpr (!std::is_same_v<typename F::default_type, NoDefault>) {
    out.*(f.member) = static_cast<M>(f.default_value);
  }
}

// After the members of an object: defaults, absent optional values, or the first missing key.
template <class D, class T, class Fail>
bool fill_missing(const D& d, const std::bitset<D::kSize>& seen, T& out, Fail&& fail) {
  // Visits fields in declared order and skips unstored and already seen ones. A defaulted field
  // takes its default, an optional member is reset to empty, and the first other missing field
  // ends the visit with a missing-field error passed through fail.
  return each_until(d.fields, [&](const auto& f, size_t i) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (!f.stored || seen[i]) return true;
    if (f.defaulted) {
      apply_default(f, out);
      return true;
    }
    if constexpr (IsOptional<M>::value) {
      (out.*(f.member)).reset();
      return true;
    } else {
      return fail(missing_field(f.name));
    }
  });
}

template <class Out, class F, class T>
void write_field(Out& o, const F& f, const T& v) {
  using M = typename F::member_type;
  // Unstored fields are never written. An empty optional is left out only when the field sets
  // skip_absent; otherwise it goes to its codec. A skip predicate can drop any value.
  if (!f.stored) return;
  const M& m = v.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (f.skip_absent && !m.has_value()) return;
  }
  if constexpr (!std::is_same_v<typename F::predicate_type, NoPredicate>) {
    if (f.skip_predicate(m)) return;
  }
  o.key(f.name);
  Codec<M>::write(o, m);
}

// The record as an object, with the tag member first when tag_key is given.
template <class Out, class D, class T>
void write_record(Out& o, const D& d, const T& v, const std::string_view* tag_key = nullptr,
                  std::string_view tag = {}) {
  // The tag member, when tag_key is given, is written before all fields; the fields follow in
  // declared order.
  o.begin_object();
  if (tag_key) {
    o.key(*tag_key);
    o.string(tag);
  }
  std::apply([&](const auto&... f) { (write_field(o, f, v), ...); }, d.fields);
  o.end_object();
}

// --- Records from text ---

template <class D, class T>
bool read_record_members(Reader& in, const D& d, T& out) {
  // One bit per field position, so that a key given twice is caught.
  std::bitset<D::kSize> seen;
  std::string_view key;
  while (in.next_key(key)) {
    bool known = false, ok = true;
    // The first field whose name matches takes the key, and the search stops there whether or not
    // that read succeeds.
    each_until(d.fields, [&](const auto& f, size_t i) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if (!f.matches(key)) return true;
      known = true;
      if (seen[i]) {
        // The duplicate is reported at the end of the repeated key, not at its value.
        ok = in.fail_data_at(in.key_end(), duplicate_field(f.name));
      } else {
        seen[i] = true;
        ok = Codec<M>::read(in, out.*(f.member), f.hint());
      }
      return false;
    });
    // Values of keys that match no field are skipped, so unknown members are allowed.
    if (!known) ok = in.skip_value();
    if (!ok) return false;
  }
  // next_key returns false both at the closing brace and on error; failed() tells the two apart.
  if (in.failed()) return false;
  return fill_missing(d, seen, out, [&](std::string m) { return in.fail_data(std::move(m)); });
}

// Elements fill stored fields in declared order. Once the array ends, every remaining field must
// be defaulted. The first one that is not fails, with index counting elements read plus defaults
// applied. Example: stored fields a and b, b without a default, read from [1], gives invalid
// length 1.
template <class D, class T>
bool read_record_elements(Reader& in, const D& d, T& out, std::string_view enum_name) {
  bool ended = false;
  size_t index = 0;
  bool ok = each_until(d.fields, [&](const auto& f, size_t) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (!f.stored) return true;
    if (!ended) {
      if (in.next_element()) {
        ++index;
        return Codec<M>::read(in, out.*(f.member), f.hint());
      }
      if (in.failed()) return false;
      ended = true;
    }
    if (f.defaulted) {
      apply_default(f, out);
      ++index;
      return true;
    }
    return in.fail_data(
        invalid_length(index, expected_struct_len(enum_name, d.name, d.stored_count())));
  });
  if (!ok) return false;
  // If the array ran out, next_element has already consumed its end; otherwise end_array must
  // close it after the last field.
  return ended || in.end_array();
}

// A record from an object or from its array form; enum_name names the enumeration when the
// record is one of its variants.
template <class D, class T>
bool read_record(Reader& in, const D& d, T& out, std::string_view enum_name) {
  // Dispatches on the next character. An object reads by key, an array by position, and anything
  // else fails with a message naming the record, plus the enumeration when enum_name is set.
  int c = in.peek();
  if (c == '{') return in.begin_object() && read_record_members(in, d, out);
  if (c == '[') return in.begin_array() && read_record_elements(in, d, out, enum_name);
  return in.fail_invalid_type(expected_struct(enum_name, d.name));
}

// --- Records from trees ---

// Members: a Value::Object or a Content::Object (const or not). A member named *skip (the tag of
// an internally tagged enumeration) is passed over.
template <class Members, class D, class T>
bool read_record_members(Members& members, const D& d, T& out, TreeIn& t,
                         const std::string_view* skip) {
  // A key given twice is caught through seen; keys that match no field are passed over without
  // error.
  std::bitset<D::kSize> seen;
  for (auto& member : members) {
    const auto& key = member.first;
    auto& node = member.second;
    if (skip && key == *skip) continue;
    bool ok = true;
    each_until(d.fields, [&](const auto& f, size_t i) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if (!f.matches(key)) return true;
      if (seen[i]) {
        ok = t.fail(duplicate_field(f.name));
      } else {
        seen[i] = true;
        ok = Codec<M>::read(node, out.*(f.member), t, f.hint());
      }
      return false;
    });
    if (!ok) return false;
  }
  return fill_missing(d, seen, out, [&](std::string m) { return t.fail(std::move(m)); });
}

// elems and count describe the array, or, for an internally tagged variant, the elements after the
// tag.
template <class E, class D, class T>
bool read_record_elements(E* elems, size_t count, const D& d, T& out, TreeIn& t,
                          std::string_view enum_name) {
  size_t index = 0;
  bool ok = each_until(d.fields, [&](const auto& f, size_t) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (!f.stored) return true;
    // Elements are used while they last; after that, only defaulted fields may remain.
    if (index < count) return Codec<M>::read(elems[index++], out.*(f.member), t, f.hint());
    if (f.defaulted) {
      apply_default(f, out);
      ++index;
      return true;
    }
    return t.fail(invalid_length(index, expected_struct_len(enum_name, d.name, d.stored_count())));
  });
  if (!ok) return false;
  // Extra elements are checked only after every field has been read, so a type error in an earlier
  // element is reported first. Example: Text's one field read from ["hi", 5] gives invalid length
  // 2, expected fewer elements in array.
  if (count > d.stored_count()) return t.fail(invalid_length(count, "fewer elements in array"));
  return true;
}

template <class N, class D, class T>
bool read_record(N& n, const D& d, T& out, TreeIn& t, std::string_view enum_name) {
  // nullptr: a plain record has no tag member to pass over.
  if (n.is_object()) return read_record_members(n.as_object(), d, out, t, nullptr);
  if (n.is_array()) {
    auto& items = n.as_array();
    return read_record_elements(items.data(), items.size(), d, out, t, enum_name);
  }
  return t.fail_type(n, expected_struct(enum_name, d.name));
}

}  // namespace detail

// --- Records ---

template <DescribedRecord T>
struct Codec<T> {
  // The function-local static is built on the first call, its initialization synchronized by the
  // language, and shared by every later read and write.
  static const auto& desc() {
    static const auto d = T::json_record();
    return d;
  }
  template <class Out>
  static void write(Out& o, const T& v) {
    detail::write_record(o, desc(), v);
  }
  // An empty enum_name makes errors name only the record.
  static bool read(Reader& in, T& out, Hint) { return detail::read_record(in, desc(), out, {}); }
  template <class N>
  static bool read(N& n, T& out, TreeIn& t, Hint) {
    return detail::read_record(n, desc(), out, t, {});
  }
};

// --- Plain choices ---

template <DescribedChoice E>
struct Codec<E> {
  static const auto& desc() {
    // The description comes from json_enum called with a value-initialized E; that is the only use
    // of the value.
    static const auto d = json_enum(E{});
    return d;
  }
  static std::string unknown(std::string_view name) { return unknown_variant(name, desc().names); }

  template <class Out>
  static void write(Out& o, E v) {
    o.string(desc().name_of(v));
  }
  // For a known name, fills out and returns true. Otherwise out is left untouched and message
  // receives the unknown-variant text listing every name.
  static bool set(std::string_view name, E& out, std::string& message) {
    auto e = desc().find(name);
    if (!e) {
      message = unknown(name);
      return false;
    }
    out = *e;
    return true;
  }
  // "Name", or {"Name": null}.
  static bool read(Reader& in, E& out, Hint) {
    int c = in.peek();
    std::string_view name;
    std::string message;
    if (c == '"') {
      if (!in.read_string_view(name)) return false;
      // set fills message only when it fails, so fail_data is reached only in that case.
      return set(name, out, message) || in.fail_data(std::move(message));
    }
    if (c != '{') return in.fail_expected_value();
    if (!in.begin_object()) return false;
    // The key is checked for a string first, so {5:null} is an invalid type rather than an unknown
    // name.
    if (in.peek() != '"') return in.fail_invalid_type("variant identifier");
    if (!in.read_string_view(name)) return false;
    if (!set(name, out, message)) return in.fail_data(std::move(message));
    if (!in.read_colon()) return false;
    // The value must be null. After it, a second member or an unclosed object fails in
    // end_single_member.
    if (in.peek() != 'n') return in.fail_invalid_type("unit");
    return in.read_null() && in.end_single_member();
  }
  template <class N>
  static bool read(N& n, E& out, TreeIn& t, Hint) {
    // Checks run in order: a string or a map, exactly one key, a known name, then a null payload.
    std::string message;
    if (n.is_string()) return set(n.as_string(), out, message) || t.fail(std::move(message));
    if (!n.is_object()) return t.fail_type(n, "string or map");
    auto& members = n.as_object();
    if (members.size() != 1) return t.fail(invalid_value("map", "map with a single key"));
    auto& [name, payload] = *members.begin();
    if (!set(name, out, message)) return t.fail(std::move(message));
    if (!payload.is_null()) return t.fail_type(payload, "unit variant");
    return true;
  }
};

// Lets a plain choice serve as an object key, using the same names as its values.
template <DescribedChoice E>
struct MapKey<E> {
  static std::string_view text(E k) { return Codec<E>::desc().name_of(k); }
  static bool parse(std::string_view s, E& out, std::string& message) {
    return Codec<E>::set(s, out, message);
  }
};

// --- Enumerations with data ---

namespace detail {

// A variant without fields: a record with none.
template <class X>
constexpr bool is_unit() {
  // Only a record with no fields is a unit. A non-record alternative such as std::string never is,
  // so it is never written as null or as a bare tag.
  if constexpr (DescribedRecord<X>) {
    return std::remove_cvref_t<decltype(X::json_record())>::kSize == 0;
  } else {
    return false;
  }
}

}  // namespace detail

// Base is the std::variant the type derives from. The static_assert ties the alt<> count to it,
// and write checks each alternative's type in order.
template <DescribedEnum T>
struct Codec<T> {
  using Base = decltype(detail::variant_base(std::declval<const T&>()));
  using Desc = std::remove_cvref_t<decltype(T::json_enum())>;
  static constexpr size_t kSize = Desc::kSize;
  static constexpr EnumForm kForm = Desc::kForm;
  static_assert(std::variant_size_v<Base> == kSize, "one alt<> per alternative of the variant");

  // The type named in the I-th alt<>, which write requires to equal the variant's I-th
  // alternative.
  template <size_t I>
  using AltType = typename std::tuple_element_t<I, decltype(Desc::alts)>::type;

  static const Desc& desc() {
    static const Desc d = T::json_enum();
    return d;
  }
  template <size_t I>
  static std::string_view variant_name() {
    using X = AltType<I>;
    if constexpr (DescribedRecord<X>) {
      return Codec<X>::desc().name;
    } else {
      return std::get<I>(desc().alts).tag;
    }
  }
  static std::string unknown(std::string_view tag) {
    // The unknown-variant message lists every tag of the description.
    auto tags = desc().tags();
    return unknown_variant(tag, tags);
  }

  template <class Out>
  static void write(Out& o, const T& v) {
    const Base& b = v;
    // Dispatches on the held alternative's index to reach its static type; the lambda returns true
    // only because with_index needs a result.
    detail::with_index<kSize>(b.index(), [&](auto I) {
      using X = AltType<I>;
      static_assert(std::is_same_v<X, std::variant_alternative_t<I, Base>>,
                    "alt<> types must follow the variant's alternatives in order");
      const X& x = std::get<I>(b);
      std::string_view tag = std::get<I>(desc().alts).tag;
      // Internal: the record's own object, with the tag member first. External: a unit is the bare
      // tag, anything else a one-key object. Untagged: a unit is null, anything else is its own
      // value with no tag.
      if constexpr (kForm == EnumForm::Internal) {
        static_assert(DescribedRecord<X>, "internally tagged variants are records");
        detail::write_record(o, Codec<X>::desc(), x, &desc().tag_key, tag);
      } else if constexpr (kForm == EnumForm::External) {
        if constexpr (detail::is_unit<X>()) {
          o.string(tag);
        } else {
          o.begin_object();
          o.key(tag);
          Codec<X>::write(o, x);
          o.end_object();
        }
      } else if constexpr (detail::is_unit<X>()) {
        o.null();
      } else {
        Codec<X>::write(o, x);
      }
      return true;
    });
  }

  static bool read(Reader& in, T& out, Hint) {
    if constexpr (kForm == EnumForm::Internal) {
      return read_internal(in, out);
    } else if constexpr (kForm == EnumForm::External) {
      return read_external(in, out);
    } else {
      // The whole value is buffered as Content so that every alternative can try the same data,
      // and the held flag lets integer tags count as indexes inside it. Only the combined message
      // is reported, at the reader's position after the value.
      Content held;
      if (!in.read_content(held)) return false;
      TreeIn t{true, {}};
      return read_untagged(std::as_const(held), out, t) ||
             in.fail_data("data did not match any variant of untagged enum " +
                          std::string(desc().name));
    }
  }
  template <class N>
  static bool read(N& n, T& out, TreeIn& t, Hint) {
    if constexpr (kForm == EnumForm::Internal) {
      return read_internal(n, out, t);
    } else if constexpr (kForm == EnumForm::External) {
      return read_external(n, out, t);
    } else {
      // The fresh TreeIn collects the errors of failed attempts so they never reach t; t receives
      // only the combined message.
      TreeIn attempt{true, {}};
      return read_untagged(std::as_const(n), out, attempt) ||
             t.fail("data did not match any variant of untagged enum " + std::string(desc().name));
    }
  }

 private:
  // --- Internally tagged ---

  // The tag from text: a string naming a variant.
  static bool read_tag(Reader& in, size_t& index) {
    // In text only a string names a variant; find returns kSize for an unknown tag.
    if (in.peek() != '"') return in.fail_invalid_type("variant identifier");
    std::string_view tag;
    if (!in.read_string_view(tag)) return false;
    index = desc().find(tag);
    return index < kSize || in.fail_data(unknown(tag));
  }
  // The tag from a tree: a string, or inside held content also a variant index.
  template <class N>
  static bool read_tag(const N& n, size_t& index, TreeIn& t) {
    if (n.is_string()) {
      index = desc().find(n.as_string());
      return index < kSize || t.fail(unknown(n.as_string()));
    }
    // An integer index is accepted only inside held content. Example: with two alternatives, 1
    // selects the second and 5 fails with "variant index 0 <= i < 2".
    if (t.held && n.is_u64()) {
      if (n.as_u64() < kSize) {
        index = static_cast<size_t>(n.as_u64());
        return true;
      }
      return t.fail(invalid_value("integer `" + std::to_string(n.as_u64()) + "`",
                                  "variant index 0 <= i < " + std::to_string(kSize)));
    }
    return t.fail_type(n, "variant identifier");
  }

  // The variant `index` from held members (an object without its tag) or elements.
  template <class Members>
  static bool read_variant_members(Members& members, size_t index, T& out, TreeIn& t,
                                   const std::string_view* skip) {
    return detail::with_index<kSize>(index, [&](auto I) {
      using X = AltType<I>;
      // emplace replaces whatever the variant held with a fresh alternative before its fields are
      // read.
      auto& x = out.template emplace<decltype(I)::value>();
      return detail::read_record_members(members, Codec<X>::desc(), x, t, skip);
    });
  }
  template <class E>
  static bool read_variant_elements(E* elems, size_t count, size_t index, T& out, TreeIn& t) {
    return detail::with_index<kSize>(index, [&](auto I) {
      using X = AltType<I>;
      auto& x = out.template emplace<decltype(I)::value>();
      return detail::read_record_elements(elems, count, Codec<X>::desc(), x, t, desc().name);
    });
  }

  static bool read_internal(Reader& in, T& out) {
    const Desc& d = desc();
    int c = in.peek();
    // Collects the errors of the buffered read; it is marked held, so nested integer tags are
    // accepted.
    TreeIn t{true, {}};
    if (c == '{') {
      if (!in.begin_object()) return false;
      size_t index = kSize;
      Content::Object held;
      std::string_view key;
      // The tag may appear anywhere in the object, so every other member is buffered until the
      // variant is known; the buffer keeps their order and any repeats.
      while (in.next_key(key)) {
        if (key == d.tag_key) {
          // A second tag fails at the end of its key, since the first one has already set index.
          if (index < kSize) return in.fail_data_at(in.key_end(), duplicate_field(d.tag_key));
          if (!read_tag(in, index)) return false;
        } else {
          auto& member = held.emplace_back(std::string(key), Content());
          if (!in.read_content(member.second)) return false;
        }
      }
      if (in.failed()) return false;
      // index still equal to kSize means no tag member was seen.
      if (index == kSize) return in.fail_data(missing_field(d.tag_key));
      // The buffer holds no tag, so no key needs skipping. Errors found in the buffer have no
      // position of their own, so in.fail reports them where the reader stands, after the closing
      // brace.
      return read_variant_members(held, index, out, t, nullptr) || in.fail(std::move(t.error));
    }
    if (c == '[') {
      if (!in.begin_array()) return false;
      // An empty array lacks the tag; a reader error while looking for the first element is
      // returned as it is.
      if (!in.next_element()) return !in.failed() && in.fail_data(missing_field(d.tag_key));
      size_t index = kSize;
      if (!read_tag(in, index)) return false;
      // The elements after the tag are buffered so that the variant's record can read them by
      // position.
      Content::Array rest;
      while (in.next_element()) {
        if (!in.read_content(rest.emplace_back())) return false;
      }
      if (in.failed()) return false;
      return read_variant_elements(rest.data(), rest.size(), index, out, t) ||
             in.fail(std::move(t.error));
    }
    return in.fail_invalid_type("internally tagged enum " + std::string(d.name));
  }

  template <class N>
  static bool read_internal(N& n, T& out, TreeIn& t) {
    const Desc& d = desc();
    // held is saved and restored so that the flag set for this variant's members does not reach
    // siblings later read through the same t.
    bool held = t.held;
    size_t index = kSize;
    bool ok = false;
    if (n.is_object()) {
      auto& members = n.as_object();
      // Every member is scanned for the tag before any field is read, so a duplicate tag fails
      // even when it comes last.
      for (auto& [key, node] : members) {
        if (key != d.tag_key) continue;
        if (index < kSize) return t.fail(duplicate_field(d.tag_key));
        if (!read_tag(node, index, t)) return false;
      }
      if (index == kSize) return t.fail(missing_field(d.tag_key));
      t.held = true;
      // The tag member is passed over by name while the record's fields are read.
      ok = read_variant_members(members, index, out, t, &d.tag_key);
    } else if (n.is_array()) {
      auto& items = n.as_array();
      if (items.empty()) return t.fail(missing_field(d.tag_key));
      if (!read_tag(items[0], index, t)) return false;
      t.held = true;
      // The first element is the tag; the record reads the rest.
      ok = read_variant_elements(items.data() + 1, items.size() - 1, index, out, t);
    } else {
      return t.fail_type(n, "internally tagged enum " + std::string(d.name));
    }
    t.held = held;
    return ok;
  }

  // --- Externally tagged ---

  template <size_t I>
  static std::string unit_mismatch() {
    using X = AltType<I>;
    // Names what a bare tag was expected to carry: a record payload is a struct variant, anything
    // else a newtype variant.
    return invalid_type("unit variant", DescribedRecord<X> ? "struct variant" : "newtype variant");
  }

  static bool read_external(Reader& in, T& out) {
    const Desc& d = desc();
    int c = in.peek();
    std::string_view name;
    // A bare string may only name a unit variant.
    if (c == '"') {
      if (!in.read_string_view(name)) return false;
      size_t index = d.find(name);
      if (index == kSize) return in.fail_data(unknown(name));
      return detail::with_index<kSize>(index, [&](auto I) {
        if constexpr (detail::is_unit<AltType<I>>()) {
          out.template emplace<decltype(I)::value>();
          return true;
        } else {
          return in.fail_data(unit_mismatch<I>());
        }
      });
    }
    if (c != '{') return in.fail_expected_value();
    if (!in.begin_object()) return false;
    // The key must be a string and must name a variant before the colon is read.
    if (in.peek() != '"') return in.fail_invalid_type("variant identifier");
    if (!in.read_string_view(name)) return false;
    size_t index = d.find(name);
    if (index == kSize) return in.fail_data(unknown(name));
    if (!in.read_colon()) return false;
    bool ok = detail::with_index<kSize>(index, [&](auto I) {
      using X = AltType<I>;
      auto& x = out.template emplace<decltype(I)::value>();
      if constexpr (detail::is_unit<X>()) {
        // In the one-key form a unit payload must be null.
        if (in.peek() != 'n') return in.fail_invalid_type("unit");
        return in.read_null();
      } else if constexpr (DescribedRecord<X>) {
        // A record payload may be an object or an array; its errors name both the enumeration and
        // the record, as in Transport::Http.
        return detail::read_record(in, Codec<X>::desc(), x, d.name);
      } else {
        return Codec<X>::read(in, x, Hint{});
      }
    });
    // The object must close after its single member; anything more fails here.
    return ok && in.end_single_member();
  }

  template <class N>
  static bool read_external(N& n, T& out, TreeIn& t) {
    const Desc& d = desc();
    if (n.is_string()) {
      size_t index = d.find(n.as_string());
      if (index == kSize) return t.fail(unknown(n.as_string()));
      return detail::with_index<kSize>(index, [&](auto I) {
        if constexpr (detail::is_unit<AltType<I>>()) {
          out.template emplace<decltype(I)::value>();
          return true;
        } else {
          return t.fail(unit_mismatch<I>());
        }
      });
    }
    if (!n.is_object()) return t.fail_type(n, "string or map");
    auto& members = n.as_object();
    // An empty map and a map with several keys both fail this check before any name is looked up.
    if (members.size() != 1) return t.fail(invalid_value("map", "map with a single key"));
    const auto& name = members.begin()->first;
    auto& payload = members.begin()->second;
    size_t index = d.find(name);
    if (index == kSize) return t.fail(unknown(name));
    return detail::with_index<kSize>(index, [&](auto I) {
      using X = AltType<I>;
      auto& x = out.template emplace<decltype(I)::value>();
      if constexpr (detail::is_unit<X>()) {
        // A unit payload passes only when it is null.
        return payload.is_null() || t.fail_type(payload, "unit");
      } else if constexpr (DescribedRecord<X>) {
        return detail::read_record(payload, Codec<X>::desc(), x, t, d.name);
      } else {
        return Codec<X>::read(payload, x, t, Hint{});
      }
    });
  }

  // --- Untagged: the first alternative that reads wins ---

  template <class N>
  static bool read_untagged(const N& n, T& out, TreeIn& t) {
    // The || fold tries alternatives in declared order and stops at the first one that succeeds.
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (try_alternative<I>(n, out, t) || ...);
    }
    (std::make_index_sequence<kSize>{});
  }
  template <size_t I, class N>
  static bool try_alternative(const N& n, T& out, TreeIn& t) {
    using X = AltType<I>;
    // Each try starts from a fresh alternative, so fields set by an earlier failed try do not
    // carry over.
    auto& x = out.template emplace<I>();
    if constexpr (detail::is_unit<X>()) {
      // A unit alternative matches only null.
      return n.is_null();
    } else if constexpr (DescribedRecord<X>) {
      return detail::read_record(n, Codec<X>::desc(), x, t, desc().name);
    } else {
      return Codec<X>::read(n, x, t, Hint{});
    }
  }
};

}  // namespace ovrin::json
