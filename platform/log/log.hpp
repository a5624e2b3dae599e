// Structured logging: events (target, level, message, named fields) written to stderr one
// line each; off unless OVRIN_LOG is set ("debug", "warn,ovrin_code_core::agent=trace").
// A disabled event costs one relaxed atomic load: the macros test the level before any
// argument is evaluated. Thread-safe: log from any thread; lines are written whole.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/field.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/span.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::log {

// A span as it was when an event was logged.
struct SpanSnapshot {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanSnapshot> spans;  // outermost first
  time::UtcTime time;

  // The value of a field of the event, or nothing.
  const FieldValue* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

namespace detail {
inline constexpr int kUninitialised = -1;
// The filter's max_level(), or kUninitialised before OVRIN_LOG has been read.
inline std::atomic<int> g_max_level{kUninitialised};
int init_from_env();
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

// Whether an event of this level and target would be written.
inline bool enabled(Level level, std::string_view target) {
  int max = detail::g_max_level.load(std::memory_order_relaxed);
  if (max == detail::kUninitialised) max = detail::init_from_env();
  if (static_cast<int>(level) > max) return false;
  return detail::enabled_slow(level, target);
}

// Replaces the filter taken from OVRIN_LOG (for example from a configuration option).
void set_filter(Filter filter);

// Every written event also goes to `sink`; nullptr removes it. Returns the previous sink.
Sink set_sink(Sink sink);

// The stderr form: "<time> <LEVEL> <span>{<fields>}:...: <target>: <message> <k>=<v> ...".
std::string format_line(const Event& e);

void emit(Event event);

// Builds one event; it is written when message() is called, or when the builder is destroyed
// if message() never was. Use through OVRIN_LOG so nothing is built for a disabled event:
//   OVRIN_WARN("ovrin_code_core::agent", "Failed to store memory: {}", err.message());
//   OVRIN_LOG(Level::Info, "ovrin_lane").field("lane", id).message("submitted {}", kind);
class EventBuilder {
 public:
  EventBuilder(Level level, std::string_view target);
  EventBuilder(const EventBuilder&) = delete;
  EventBuilder& operator=(const EventBuilder&) = delete;
  ~EventBuilder();

  template <class T>
  EventBuilder& field(std::string_view name, T&& value) {
    event_.fields.push_back({std::string(name), to_field_value(std::forward<T>(value))});
    return *this;
  }
  // Attaches the event to `span` instead of the thread's current span: the way to log from a
  // coroutine, which has no reliable current span.
  EventBuilder& in_span(const Span& span);

  template <class... Args>
  void message(fmt::format_string<Args...> f, Args&&... args) {
    message_text(fmt::format(f, std::forward<Args>(args)...));
  }
  void message_text(std::string text);

 private:
  Event event_;
  Span span_;
  bool explicit_span_ = false;
  bool done_ = false;
};

// Test helper: collects every event logged (by any thread) while it lives, with its own
// filter, and keeps them off stderr. Restores the previous filter and sink when destroyed.
class CaptureSink {
 public:
  explicit CaptureSink(std::string_view filter_spec = "trace");
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  ~CaptureSink();

  std::vector<Event> events() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::log

#define OVRIN_LOG(level, target)                   \
  if (!::ovrin::log::enabled((level), (target))) { \
  } else                                           \
    ::ovrin::log::EventBuilder((level), (target))

#define OVRIN_ERROR(target, ...) OVRIN_LOG(::ovrin::log::Level::Error, target).message(__VA_ARGS__)
#define OVRIN_WARN(target, ...) OVRIN_LOG(::ovrin::log::Level::Warn, target).message(__VA_ARGS__)
#define OVRIN_INFO(target, ...) OVRIN_LOG(::ovrin::log::Level::Info, target).message(__VA_ARGS__)
#define OVRIN_DEBUG(target, ...) OVRIN_LOG(::ovrin::log::Level::Debug, target).message(__VA_ARGS__)
#define OVRIN_TRACE(target, ...) OVRIN_LOG(::ovrin::log::Level::Trace, target).message(__VA_ARGS__)
