// Light spans: a named scope with a fixed set of DECLARED field names whose values are
// recorded later; events logged inside a span show it. A Span is a shared handle: record()
// and reads are safe from any thread. The current span is per thread (see SpanGuard).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/field.hpp"
#include "platform/log/filter.hpp"

namespace ovrin::log {

class SpanGuard;

// Coroutines must take their Span as a parameter and attach it explicitly
// (EventBuilder::in_span, or enter() only between two awaits): a thread-local does not follow
// a coroutine that resumes on another thread, and a guard held across co_await would leak
// onto whatever else runs on that thread meanwhile.
class Span {
 public:
  // No span: record() stores nothing, name() is empty.
  Span() = default;

  // A span named `name` whose parent is `parent`, or the current span of this thread when
  // none is given. Spans always keep their recorded fields, whatever the log filter says, so
  // the values can be read back; only the writing of events is filtered.
  static Span create(Level level, std::string_view target, std::string_view name,
                     std::initializer_list<std::string_view> declared_fields);
  static Span create_with_parent(const Span& parent, Level level, std::string_view target,
                                 std::string_view name,
                                 std::initializer_list<std::string_view> declared_fields);

  bool is_none() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // Stores `value` under `key` only when the span declared exactly that key (case and all);
  // returns whether it did. A later record of the same key replaces the value.
  template <class T>
  bool record(std::string_view key, T&& value) const {
    if (!data_ || !declares(key)) return false;
    return record_value(key, to_field_value(std::forward<T>(value)));
  }

  bool declares(std::string_view key) const;
  std::optional<FieldValue> get(std::string_view key) const;
  // Recorded fields in declaration order (unrecorded ones left out).
  std::vector<Field> fields() const;

  const std::string& name() const;
  const std::string& target() const;
  Level level() const;
  Span parent() const;

  // Makes this the current span of the calling thread until the guard is destroyed.
  [[nodiscard]] SpanGuard enter() const;

  bool operator==(const Span& o) const { return data_ == o.data_; }

 private:
  struct Data;
  explicit Span(std::shared_ptr<Data> d) : data_(std::move(d)) {}
  bool record_value(std::string_view key, FieldValue value) const;

  std::shared_ptr<Data> data_;
  friend class SpanGuard;
  friend Span current_span();
};

// The innermost entered span of the calling thread, or no span.
Span current_span();

class SpanGuard {
 public:
  SpanGuard(SpanGuard&& o) noexcept : span_(std::move(o.span_)), active_(o.active_) {
    o.active_ = false;
  }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  SpanGuard& operator=(SpanGuard&&) = delete;
  ~SpanGuard();

 private:
  friend class Span;
  explicit SpanGuard(Span span);
  Span span_;
  bool active_ = false;
};

}  // namespace ovrin::log
