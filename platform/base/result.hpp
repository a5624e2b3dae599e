// Result<T, E>: the value of a fallible operation, holding either a T or an error E.
// Errors are values everywhere in the system; exceptions are reserved for bugs.
// Plain value type: thread-safety is that of T and E.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovrin {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool has_value() const noexcept { return err_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&err_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&err_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&err_)); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<std::monostate, E> err_;
};

}  // namespace ovrin

// Propagate the error of a Result-returning expression from a function returning a Result.
#define OVRIN_TRY(expr)                                         \
  do {                                                          \
    auto&& ovrin_try_r_ = (expr);                               \
    if (!ovrin_try_r_) return ::ovrin::unexpected(std::move(ovrin_try_r_).error()); \
  } while (0)

// The same inside a coroutine.
#define OVRIN_CO_TRY(expr)                                      \
  do {                                                          \
    auto&& ovrin_try_r_ = (expr);                               \
    if (!ovrin_try_r_) co_return ::ovrin::unexpected(std::move(ovrin_try_r_).error()); \
  } while (0)
