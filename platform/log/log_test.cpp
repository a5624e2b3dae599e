/*
 * Tests the logging front end through CaptureSink, which installs its own filter and collects
 * events instead of writing them to stderr. Each test opens a capture, logs through the macros or
 * builds an Event by hand, then checks the collected events or format_line's text. The tests cover
 * per-target filtering, skipped argument evaluation, how the macro parses under if/else, span
 * snapshots, explicit spans on other threads, nested captures and redaction.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/time/rfc3339.hpp"

namespace ovrin::log {
namespace {

constexpr std::string_view kTarget = "ovrin_code_core::agent";

TEST(Log, LevelFilteringAndFields) {
  // The default directive keeps Info and above; the directive for the noisy target keeps only
  // Error there, so the Warn at the next lines is dropped though the default would pass it.
  CaptureSink cap("info,ovrin_code_core::agent::noisy=error");
  OVRIN_DEBUG(kTarget, "dropped {}", 1);
  OVRIN_INFO(kTarget, "kept {}", 2);
  OVRIN_WARN("ovrin_code_core::agent::noisy", "dropped too");
  // The string literal is stored as a std::string value and the int 3 as int64, as the checks
  // below expect.
  OVRIN_LOG(Level::Error, kTarget).field("lane", "Control").field("count", 3).message("boom");

  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "kept 2");
  EXPECT_EQ(events[1].message, "boom");
  // field() returns a pointer that is null for an absent name, so it is asserted before being
  // dereferenced.
  ASSERT_NE(events[1].field("lane"), nullptr);
  EXPECT_EQ(*events[1].field("lane"), FieldValue(std::string("Control")));
  EXPECT_EQ(*events[1].field("count"), FieldValue(std::int64_t{3}));
  EXPECT_EQ(events[1].field("missing"), nullptr);
}

TEST(Log, DisabledEventEvaluatesNothing) {
  CaptureSink cap("error");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 42;
  };
  // costly() is never called: the macro tests enabled() before the EventBuilder and its arguments
  // are built, both for message arguments and for field values.
  OVRIN_DEBUG(kTarget, "value {}", costly());
  OVRIN_LOG(Level::Info, kTarget).field("v", costly()).message("x");
  EXPECT_EQ(evaluated, 0);
  // With the filter "error" the maximum level is Error, so Warn is above it and disabled.
  EXPECT_FALSE(enabled(Level::Warn, kTarget));
  EXPECT_TRUE(enabled(Level::Error, kTarget));
  EXPECT_TRUE(cap.events().empty());
}

TEST(Log, MacroBindsAsOneStatementUnderIf) {
  CaptureSink cap("info");
  bool flag = false;
  // The macro expands to an if with an empty branch and its own else, so this else binds to if
  // (flag) and not to the macro's if.
  if (flag)
    OVRIN_INFO(kTarget, "not taken");
  else
    OVRIN_INFO(kTarget, "else branch");
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "else branch");
}

TEST(Log, EventsCarryTheCurrentSpanChain) {
  CaptureSink cap("trace");
  // Created with no current span, so outer is a root; inner, created after g1, takes outer as its
  // parent.
  Span outer = Span::create(Level::Info, kTarget, "session", {"id"});
  outer.record("id", "s-1");
  auto g1 = outer.enter();
  Span inner = Span::create(Level::Debug, kTarget, "turn", {"n"});
  auto g2 = inner.enter();
  OVRIN_INFO(kTarget, "inside");
  inner.record("n", 4);  // recorded after the event: the event keeps the earlier state

  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].spans.size(), 2u);
  EXPECT_EQ(events[0].spans[0].name, "session");
  EXPECT_EQ(events[0].spans[0].fields, (std::vector<Field>{{"id", std::string("s-1")}}));
  EXPECT_EQ(events[0].spans[1].name, "turn");
  // The snapshot holds only what was recorded when the event was built, so the turn span shows no
  // fields.
  EXPECT_TRUE(events[0].spans[1].fields.empty());
}

TEST(Log, ExplicitSpanForWorkOnAnotherThread) {
  CaptureSink cap("trace");
  Span task = Span::create(Level::Info, kTarget, "task", {"k"});
  task.record("k", 1);
  // The lambda copies the handle, which shares the span's data; on the worker thread no span is
  // entered, so the second event carries none.
  std::thread([task] {
    OVRIN_LOG(Level::Info, kTarget).in_span(task).message("from worker");
    OVRIN_INFO(kTarget, "no span here");
  }).join();
  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "task");
  EXPECT_TRUE(events[1].spans.empty());
}

TEST(Log, CaptureRestoresPreviousState) {
  {
    CaptureSink outer("error");
    {
      // inner replaces outer's filter and sink; its destruction puts back outer's "error" filter
      // and sink, so the trace event reached inner only and outer sees just its own event.
      CaptureSink inner("trace");
      EXPECT_TRUE(enabled(Level::Trace, kTarget));
      OVRIN_TRACE(kTarget, "to inner");
      EXPECT_EQ(inner.events().size(), 1u);
    }
    EXPECT_FALSE(enabled(Level::Trace, kTarget));
    OVRIN_ERROR(kTarget, "to outer");
    EXPECT_EQ(outer.events().size(), 1u);
  }
}

TEST(FormatLine, OneLineWithSpansFieldsAndEscapes) {
  Event e;
  e.level = Level::Warn;
  e.target = std::string(kTarget);
  e.message = "two\nlines";
  e.time = time::from_unix_millis(1'709'634'030'120);
  e.fields = {{"path", std::string("a b")}, {"ok", true}, {"ratio", 0.25}};
  // The first span has two fields and the second none, which formats as its bare name.
  e.spans = {{"session", {{"id", std::string("s-1")}, {"n", std::int64_t{2}}}}, {"turn", {}}};
  // The level is right-aligned in five columns, strings are quoted, booleans and doubles are bare,
  // and the newline in the message is escaped so the event stays on one line.
  EXPECT_EQ(format_line(e),
            "2024-03-05T10:20:30.120Z  WARN session{id=\"s-1\" n=2}: turn: "
            "ovrin_code_core::agent: two\\nlines path=\"a b\" ok=true ratio=0.25\n");
}

TEST(Redacted, NeverShowsTheSecret) {
  CaptureSink cap("trace");
  std::string key = "sk-secret-value";
  // redacted() is used both as a field value and as a format argument; each shows only
  // "[REDACTED]", and the raw key is checked to be absent from the whole line.
  OVRIN_LOG(Level::Debug, kTarget)
      .field("api_key", redacted(key))
      .message("auth {}", redacted(key));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  std::string line = format_line(events[0]);
  EXPECT_EQ(line.find(key), std::string::npos);
  EXPECT_EQ(events[0].message, "auth [REDACTED]");
  EXPECT_NE(line.find("api_key=\"[REDACTED]\""), std::string::npos);
}

}  // namespace
}  // namespace ovrin::log
