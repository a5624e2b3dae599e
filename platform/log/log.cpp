/*
 * Holds the process-wide logging state and turns events into output. A lazily built State reads
 * OVRIN_LOG once and keeps the filter, an optional sink and a stderr flag under a shared mutex. It
 * also publishes the filter's maximum level in detail::g_max_level. EventBuilder stamps an event
 * with the time and its span chain, then hands it to emit, which calls the sink and writes a
 * formatted line to stderr. CaptureSink swaps in its own filter and collecting sink and restores
 * the saved ones when destroyed.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/time/rfc3339.hpp"

namespace ovrin::log {
namespace {

struct State {
  std::shared_mutex mu;
  Filter filter;
  Sink sink;
  bool to_stderr = true;
  std::mutex write_mu;

  State() {
    const char* spec = std::getenv("OVRIN_LOG");
    if (spec != nullptr) filter = Filter::parse(spec);
    // The level is published whether or not OVRIN_LOG is set; the default filter has a maximum of
    // 0.
    detail::g_max_level.store(filter.max_level(), std::memory_order_relaxed);
  }
};

State& state() {
  static State s;
  return s;
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    // write may accept only part of the line, so the loop sends the rest and retries after signal
    // interruptions.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failure to log
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_fields(std::string& out, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    out.push_back(' ');
    out += f.name;
    out.push_back('=');
    out += display_field_value(f.value);
  }
}

// Messages are written as given, except that a line break would split the event's line.
void append_message(std::string& out, std::string_view msg) {
  for (char c : msg) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

namespace detail {

int init_from_env() {
  // Calling state() makes sure the environment has been read before the level is returned.
  state();
  return g_max_level.load(std::memory_order_relaxed);
}

bool enabled_slow(Level level, std::string_view target) {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.filter.enabled(level, target);
}

}  // namespace detail

const FieldValue* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void set_filter(Filter filter) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.filter = std::move(filter);
  detail::g_max_level.store(s.filter.max_level(), std::memory_order_relaxed);
}

Sink set_sink(Sink sink) {
  State& s = state();
  std::unique_lock lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

std::string format_line(const Event& e) {
  std::string out;
  out.reserve(128 + e.message.size());
  time::append_rfc3339(out, e.time);
  out.push_back(' ');
  std::string_view level = level_name(e.level);
  // Right-aligns level names in five columns: "INFO" gets one space and "ERROR" none.
  out.append(5 - level.size(), ' ');
  out += level;
  out.push_back(' ');
  for (const auto& s : e.spans) {
    out += s.name;
    if (!s.fields.empty()) {
      out.push_back('{');
      std::string fields;
      append_fields(fields, s.fields);
      // append_fields starts each field with a space, so copying from offset 1 gives {a=1 b=2}.
      out.append(fields, 1);  // without the leading space
      out.push_back('}');
    }
    out += ": ";
  }
  out += e.target;
  out += ": ";
  append_message(out, e.message);
  append_fields(out, e.fields);
  out.push_back('\n');
  return out;
}

void emit(Event event) {
  State& s = state();
  Sink sink;
  bool to_stderr;
  {
    // Copying the sink and the flag lets the lock be released before the sink runs, so a slow sink
    // does not block set_sink or set_filter.
    std::shared_lock lock(s.mu);
    sink = s.sink;
    to_stderr = s.to_stderr;
  }
  if (sink) sink(event);
  if (to_stderr) {
    std::string line = format_line(event);
    // write_mu keeps lines from concurrent threads from interleaving on stderr.
    std::lock_guard lock(s.write_mu);
    write_stderr(line);
  }
}

EventBuilder::EventBuilder(Level level, std::string_view target) {
  event_.level = level;
  event_.target = std::string(target);
}

EventBuilder::~EventBuilder() {
  // An event whose message was never set is still emitted, with an empty message.
  if (!done_) message_text({});
}

EventBuilder& EventBuilder::in_span(const Span& span) {
  span_ = span;
  explicit_span_ = true;
  return *this;
}

void EventBuilder::message_text(std::string text) {
  // done_ makes sure the event is emitted at most once, whether through message_text or the
  // destructor.
  if (done_) return;
  done_ = true;
  event_.message = std::move(text);
  event_.time = std::chrono::time_point_cast<time::Nanos>(std::chrono::system_clock::now());
  Span span = explicit_span_ ? span_ : current_span();
  // Spans are gathered innermost first by following parents, then reversed so the line reads from
  // outermost to innermost.
  for (Span s = span; !s.is_none(); s = s.parent()) {
    event_.spans.push_back({s.name(), s.fields()});
  }
  std::reverse(event_.spans.begin(), event_.spans.end());
  emit(std::move(event_));
}

struct CaptureSink::State {
  std::mutex mu;
  std::vector<Event> events;
  Filter saved_filter;
  Sink saved_sink;
  bool saved_to_stderr = true;
};

CaptureSink::CaptureSink(std::string_view filter_spec) : state_(std::make_shared<State>()) {
  auto& g = state();
  std::unique_lock lock(g.mu);
  state_->saved_filter = g.filter;
  state_->saved_sink = g.sink;
  state_->saved_to_stderr = g.to_stderr;
  g.filter = Filter::parse(filter_spec);
  detail::g_max_level.store(g.filter.max_level(), std::memory_order_relaxed);
  // The sink holds only a weak reference, so a copy of it still running in emit after destruction
  // finds no state and drops the event.
  std::weak_ptr<State> weak = state_;
  g.sink = [weak](const Event& e) {
    if (auto st = weak.lock()) {
      std::lock_guard l(st->mu);
      st->events.push_back(e);
    }
  };
  // Stderr output stays off while capturing; the destructor restores the saved flag.
  g.to_stderr = false;
}

CaptureSink::~CaptureSink() {
  auto& g = state();
  std::unique_lock lock(g.mu);
  g.filter = std::move(state_->saved_filter);
  g.sink = std::move(state_->saved_sink);
  g.to_stderr = state_->saved_to_stderr;
  detail::g_max_level.store(g.filter.max_level(), std::memory_order_relaxed);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard l(state_->mu);
  // Returns a copy taken under the lock, so callers can read it while other threads keep logging.
  return state_->events;
}

void CaptureSink::clear() {
  std::lock_guard l(state_->mu);
  state_->events.clear();
}

}  // namespace ovrin::log
