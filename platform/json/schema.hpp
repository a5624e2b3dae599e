// The declarations that describe a record or an enumeration once for the codec: field(),
// record(), choice(), alt() and the three forms of enumerations with data. See codec.hpp for how
// records use them. Descriptions are immutable values; safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace ovrin::json {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Extra knowledge that a field passes down to the codec of its value.
struct Hint {
  const char* int_name = nullptr;  // the number name shown in errors instead of the type's
};

struct NoDefault {};
struct NoPredicate {};
struct IsEmpty {
  template <class C>
  constexpr bool operator()(const C& c) const {
    return c.empty();
  }
};

// One field of a record: its key, the member it maps to and its policies. Built by field() and
// refined by the chained calls below; each returns a new description.
template <class Owner, class M, class D = NoDefault, class P = NoPredicate>
struct FieldDesc {
  using owner_type = Owner;
  using member_type = M;
  using default_type = D;
  using predicate_type = P;
  static constexpr size_t kMaxAliases = 4;

  std::string_view name;
  M Owner::*member;
  std::array<std::string_view, kMaxAliases> aliases{};
  uint8_t alias_count = 0;
  bool skip_absent = false;  // an absent optional value leaves the key out
  bool defaulted = false;    // a missing key takes the default instead of failing
  bool stored = true;        // false: never written nor read
  const char* int_name = nullptr;
  [[no_unique_address]] D default_value{};
  [[no_unique_address]] P skip_predicate{};

  // Another key accepted when reading (up to four).
  constexpr FieldDesc alias(std::string_view a) const {
    FieldDesc f = *this;
    f.aliases.at(f.alias_count++) = a;
    return f;
  }
  // An absent optional value is left out instead of written as null.
  constexpr FieldDesc skip_if_absent() const requires IsOptional<M>::value {
    FieldDesc f = *this;
    f.skip_absent = true;
    return f;
  }
  // A missing key (also a missing trailing element of the array form) keeps the value that
  // default construction of the record gave the member. A null is still refused unless the
  // member is optional.
  constexpr FieldDesc with_default() const {
    FieldDesc f = *this;
    f.defaulted = true;
    return f;
  }
  // The same with an explicit default, converted to the member's type when applied.
  template <class V>
  constexpr FieldDesc<Owner, M, V, P> with_default(V v) const {
    return {name, member, aliases,  alias_count, skip_absent,
            true, stored, int_name, v,           skip_predicate};
  }
  // Left out when writing whenever pred(member) holds.
  template <class Q>
  constexpr FieldDesc<Owner, M, D, Q> skip_if(Q pred) const {
    return {name,      member, aliases,  alias_count,   skip_absent,
            defaulted, stored, int_name, default_value, pred};
  }
  constexpr auto skip_if_empty() const { return skip_if(IsEmpty{}); }
  // Never written nor read; the member keeps its default.
  constexpr FieldDesc not_stored() const {
    FieldDesc f = *this;
    f.stored = false;
    return f;
  }
  // Integer errors name the number "usize".
  constexpr FieldDesc as_usize() const {
    FieldDesc f = *this;
    f.int_name = "usize";
    return f;
  }

  constexpr Hint hint() const { return Hint{int_name}; }
  constexpr bool matches(std::string_view key) const {
    if (!stored) return false;
    if (key == name) return true;
    for (uint8_t i = 0; i < alias_count; ++i) {
      if (key == aliases[i]) return true;
    }
    return false;
  }
};

template <class Owner, class M>
constexpr FieldDesc<Owner, M> field(std::string_view name, M Owner::*member) {
  return {name, member};
}

template <class T, class... F>
struct RecordDesc {
  static constexpr size_t kSize = sizeof...(F);
  std::string_view name;
  std::tuple<F...> fields;

  // Fields that are written and read (the array form has one element for each).
  constexpr size_t stored_count() const {
    return std::apply([](const auto&... f) { return (size_t{0} + ... + (f.stored ? 1 : 0)); },
                      fields);
  }
};

// The description of record T, named `name` in error texts ("struct Name").
template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// A plain choice: an enum class whose enumerators are 0, 1, ... in declared order, each written
// as its name.
template <class E, size_t N>
struct ChoiceDesc {
  std::array<std::string_view, N> names;

  constexpr std::optional<E> find(std::string_view name) const {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  constexpr std::string_view name_of(E e) const { return names.at(static_cast<size_t>(e)); }
};

template <class E, class... S>
constexpr ChoiceDesc<E, sizeof...(S)> choice(S... names) {
  return {{std::string_view(names)...}};
}

// One alternative of an enumeration with data: its type and its tag text (the tag value of the
// internally tagged form, the variant name of the externally tagged one; unused when untagged).
template <class X>
struct Alt {
  using type = X;
  std::string_view tag;
};

template <class X>
constexpr Alt<X> alt(std::string_view tag = {}) {
  return {tag};
}

enum class EnumForm : uint8_t { Internal, External, Untagged };

template <class T, EnumForm Form, class... A>
struct EnumDesc {
  static constexpr EnumForm kForm = Form;
  static constexpr size_t kSize = sizeof...(A);
  std::string_view name;
  std::string_view tag_key;  // internally tagged only
  std::tuple<A...> alts;

  constexpr std::array<std::string_view, kSize> tags() const {
    return std::apply(
        [](const auto&... a) { return std::array<std::string_view, kSize>{a.tag...}; }, alts);
  }
  constexpr size_t find(std::string_view tag) const {
    auto all = tags();
    for (size_t i = 0; i < kSize; ++i) {
      if (all[i] == tag) return i;
    }
    return kSize;
  }
};

// {"<tag_key>": "<tag>", fields...}; read with the tag member anywhere, or as [tag, fields...].
template <class T, class... A>
constexpr EnumDesc<T, EnumForm::Internal, A...> internally_tagged(std::string_view name,
                                                                  std::string_view tag_key,
                                                                  A... alts) {
  return {name, tag_key, {alts...}};
}

// "Name" for a variant without fields, {"Name": {fields}} or {"Name": value} otherwise.
template <class T, class... A>
constexpr EnumDesc<T, EnumForm::External, A...> externally_tagged(std::string_view name,
                                                                  A... alts) {
  return {name, {}, {alts...}};
}

// The payload alone; reading tries the alternatives in declared order.
template <class T, class... A>
constexpr EnumDesc<T, EnumForm::Untagged, A...> untagged(std::string_view name, A... alts) {
  return {name, {}, {alts...}};
}

}  // namespace ovrin::json
