// Named values attached to log events and spans, and `redacted()` for values that must never
// reach a log (API keys, tokens, header values). Plain value types.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ovrin::log {

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;
  bool operator==(const Field&) const = default;
};

inline constexpr std::string_view kRedactedText = "[REDACTED]";

// Stands in for a secret: it holds nothing, so the secret cannot leak through it.
struct Redacted {};
template <class T>
constexpr Redacted redacted(const T&) noexcept {
  return {};
}

template <class T>
FieldValue to_field_value(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, FieldValue>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, Redacted>) {
    return std::string(kRedactedText);
  } else if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", std::forward<T>(v));
  }
}

// The text of a value in a log line: strings debug-quoted (so a line never breaks), numbers
// in their display form.
std::string display_field_value(const FieldValue& v);

}  // namespace ovrin::log

template <>
struct fmt::formatter<ovrin::log::Redacted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ovrin::log::Redacted&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ovrin::log::kRedactedText, ctx);
  }
};
