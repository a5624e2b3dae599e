/*
 * Tests Span handles directly: which keys record() accepts, what a none span returns, how values
 * of several types become FieldValues, and how the per-thread current span nests under guards and
 * stays invisible to other threads.
 */
#include "platform/log/span.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ovrin::log {
namespace {

TEST(Span, RecordsOnlyDeclaredKeys) {
  Span s = Span::create(Level::Info, "ovrin_code_core::agent", "agent_turn",
                        {"turn", "gen_ai.usage.input_tokens", "model"});
  EXPECT_TRUE(s.record("turn", 1));
  EXPECT_TRUE(s.record("model", "m-1"));
  EXPECT_FALSE(s.record("undeclared", 5));
  EXPECT_FALSE(s.record("Turn", 2));  // exact key only
  // A key is matched by whole-string equality, so a leading part of a declared dotted name is
  // rejected.
  EXPECT_FALSE(s.record("gen_ai.usage", 2));
  EXPECT_TRUE(s.record("turn", 2));  // replaces

  // The int literal is stored as int64, so the comparison uses std::int64_t.
  EXPECT_EQ(s.get("turn"), FieldValue(std::int64_t{2}));
  EXPECT_EQ(s.get("gen_ai.usage.input_tokens"), std::nullopt);  // declared, not recorded
  EXPECT_EQ(s.get("undeclared"), std::nullopt);
  const std::vector<Field> want = {{"turn", std::int64_t{2}}, {"model", std::string("m-1")}};
  // Order follows declaration, not recording: turn before model, and the declared but unrecorded
  // key is left out.
  EXPECT_EQ(s.fields(), want);
}

TEST(Span, NoneSpanStoresNothing) {
  Span none;
  EXPECT_TRUE(none.is_none());
  EXPECT_FALSE(none.record("x", 1));
  EXPECT_TRUE(none.fields().empty());
  EXPECT_EQ(none.name(), "");
}

TEST(Span, FieldValueKinds) {
  // Signed ints become int64, unsigned ones uint64, and a redacted value is stored as the string
  // "[REDACTED]", so the raw text never enters the span.
  Span s = Span::create(Level::Debug, "t", "s", {"b", "i", "u", "d", "str", "secret"});
  s.record("b", true);
  s.record("i", -3);
  s.record("u", 7u);
  s.record("d", 0.5);
  s.record("str", std::string("text"));
  s.record("secret", redacted(std::string("sk-live-123")));
  EXPECT_EQ(s.get("b"), FieldValue(true));
  EXPECT_EQ(s.get("i"), FieldValue(std::int64_t{-3}));
  EXPECT_EQ(s.get("u"), FieldValue(std::uint64_t{7}));
  EXPECT_EQ(s.get("d"), FieldValue(0.5));
  EXPECT_EQ(s.get("str"), FieldValue(std::string("text")));
  EXPECT_EQ(s.get("secret"), FieldValue(std::string("[REDACTED]")));
}

TEST(CurrentSpan, GuardsNestAndRestore) {
  EXPECT_TRUE(current_span().is_none());
  Span outer = Span::create(Level::Info, "t", "outer", {});
  {
    auto g1 = outer.enter();
    EXPECT_EQ(current_span(), outer);
    Span inner = Span::create(Level::Info, "t", "inner", {});
    EXPECT_EQ(inner.parent(), outer);  // parent taken from the current span
    {
      auto g2 = inner.enter();
      EXPECT_EQ(current_span(), inner);
    }
    // Destroying g2 erased inner's entry, so outer is back on top.
    EXPECT_EQ(current_span(), outer);
  }
  EXPECT_TRUE(current_span().is_none());
}

TEST(CurrentSpan, IsPerThreadSoSpansArePassedExplicitly) {
  Span s = Span::create(Level::Info, "t", "work", {"done"});
  auto g = s.enter();
  bool other_thread_saw_none = false;
  // s is captured by copy and the flag by reference; the new thread's stack is empty although s is
  // entered on the main thread.
  std::thread([&, s] {
    other_thread_saw_none = current_span().is_none();
    s.record("done", true);  // recording through a passed handle works on any thread
  }).join();
  EXPECT_TRUE(other_thread_saw_none);
  // join() completes before this read, and both handles share one data block, so the worker's
  // record is seen here.
  EXPECT_EQ(s.get("done"), FieldValue(true));
}

}  // namespace
}  // namespace ovrin::log
