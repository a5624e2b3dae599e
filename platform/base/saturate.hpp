// Narrowing that stops at the target type's ends instead of wrapping.
#pragma once

#include <concepts>
#include <limits>
#include <utility>

namespace ovrin {

template <std::integral To, std::integral From>
constexpr To saturate_cast(From v) {
  constexpr To kMax = std::numeric_limits<To>::max();
  constexpr To kMin = std::numeric_limits<To>::min();
  if (std::cmp_greater(v, kMax)) return kMax;
  if (std::cmp_less(v, kMin)) return kMin;
  return static_cast<To>(v);
}

}  // namespace ovrin
