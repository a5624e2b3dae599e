/*
 * Table-driven tests pin the edge behaviour of the record helpers: blank, malformed and
 * multi-document JSON input, millisecond clamping, the exact prefix rules of symbol detection and
 * line splitting. A last test checks that an ExternalTask's JSON value comes out in key order
 * without created_at, while writing the record directly keeps declared order.
 */
#include "core/records/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/records/pending_work.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ParseJsonOrString, Table) {
  struct Case {
    const char* text;
    Value expected;
  };
  // The "null" case shows that parsed null and blank input look the same to the caller; the
  // unfinished object shows that a parse failure yields the text, not an error.
  const Case cases[] = {
      {"", Value()},
      {"   \t\n ", Value()},
      {"\u3000\u00a0", Value()},  // Unicode white space counts as blank
      {"  42  ", Value(42)},
      {"-1.5", Value(-1.5)},
      {"null", Value()},
      {"\"quoted\"", Value("quoted")},
      {"{\"a\": [1, true]}", Value::object({{"a", Value::array({1, true})}})},
      {"\u3000[1]\u3000", Value::array({1})},
      {"{\"a\": 1", Value("{\"a\": 1")},  // unfinished object: the trimmed text
      {"  plain words  ", Value("plain words")},
      {"[1] [2]", Value("[1] [2]")},  // one document only
      {"tru", Value("tru")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json_or_string(c.text), c.expected);
  }
}

TEST(ElapsedMsNonzero, Table) {
  // Start sits 5 s past the clock's epoch, so the case 5 ms earlier is still a valid time point.
  const time::SteadyTime start{nanoseconds(5'000'000'000)};
  struct Case {
    nanoseconds after;
    uint64_t expected;
  };
  // 2,999,999 ns truncates to 2 rather than rounding to 3; only spans under 1 ms and earlier
  // readings are lifted to 1.
  const Case cases[] = {
      {nanoseconds(0), 1},        {nanoseconds(999'999), 1},
      {milliseconds(1), 1},       {nanoseconds(2'999'999), 2},
      {milliseconds(1500), 1500}, {nanoseconds(-5'000'000), 1},  // clock reads earlier
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(elapsed_ms_nonzero(start, start + c.after), c.expected);
  }
  // The one-argument overload reads the real steady clock, so only the lower bound can be checked.
  EXPECT_GE(elapsed_ms_nonzero(std::chrono::steady_clock::now()), 1u);
}

TEST(SymbolLines, KeepsTrimmedDeclarationsInOrder) {
  // Each skipped line tests one rule: a longer word, another case, a keyword without its blank, a
  // parenthesised visibility, generics right after impl, and a keyword inside indented comment
  // text.
  const std::string source =
      "use std::io;\n"
      "    pub async fn serve() {\r\n"
      "def handler(x):\n"
      "class Foo:\n"
      "classic = 1\n"  // a longer word that starts like a keyword
      "Class Bar\n"    // keyword in another case
      "fn\n"           // keyword alone: trimming took its blank
      "pub(crate) fn hidden()\n"
      "impl<T> Trait for T\n"
      "\u3000impl Display for X {\n"
      "struct S;\n"
      "pub struct P;\n"
      "enum E {}\n"
      "pub enum F {}\n"
      "trait T {}\n"
      "pub trait U {}\n"
      "fn main() {}\n"
      "pub fn api()\n"
      "async fn later()\n"
      "function js() {}\n"
      "func goMain() {\n"
      "  // fn in a comment\n"
      "\n"
      "fn last()";  // no final line break
  // Views compare by content, so these literals need not point into `source`; the CRLF line shows
  // the "\r" dropped before trimming.
  const std::vector<std::string_view> expected = {"pub async fn serve() {",
                                                  "def handler(x):",
                                                  "class Foo:",
                                                  "impl Display for X {",
                                                  "struct S;",
                                                  "pub struct P;",
                                                  "enum E {}",
                                                  "pub enum F {}",
                                                  "trait T {}",
                                                  "pub trait U {}",
                                                  "fn main() {}",
                                                  "pub fn api()",
                                                  "async fn later()",
                                                  "function js() {}",
                                                  "func goMain() {",
                                                  "fn last()"};
  EXPECT_EQ(symbol_lines(source), expected);
}

TEST(SymbolLines, LineBreakRules) {
  EXPECT_TRUE(symbol_lines("").empty());
  EXPECT_TRUE(symbol_lines("\n\n").empty());
  EXPECT_EQ(symbol_lines("fn a()\n"), (std::vector<std::string_view>{"fn a()"}));
  // The final "\r" of "fn b()\r" has no "\n" after it, so trimming removes it, not the CRLF rule.
  EXPECT_EQ(symbol_lines("fn a()\r\nfn b()\r"),
            (std::vector<std::string_view>{"fn a()", "fn b()"}));
  // A lone "\r" is no line break.
  EXPECT_EQ(symbol_lines("fn a()\rfn b()"), (std::vector<std::string_view>{"fn a()\rfn b()"}));
}

// Matching is a plain byte prefix: no leading blank, exact case, the trailing blank required, and
// exactly one space between words.
TEST(IsSymbolLine, PrefixMustMatchFromTheFirstCharacter) {
  EXPECT_TRUE(is_symbol_line("fn x"));
  EXPECT_TRUE(is_symbol_line("impl X"));
  EXPECT_FALSE(is_symbol_line(" fn x"));  // the caller trims
  EXPECT_FALSE(is_symbol_line("fn"));
  EXPECT_FALSE(is_symbol_line("FN x"));
  EXPECT_FALSE(is_symbol_line("fnx"));
  EXPECT_FALSE(is_symbol_line("pub  fn x"));
}

TEST(ExternalTaskJson, KeysInOrderWithoutTheCreationInstant) {
  ExternalTask t;
  t.task_id = "s-1";
  t.session_id = "s";
  t.lane = SessionLane::Query;
  t.command_type = "read";
  t.payload = Value::object({{"path", "x"}});
  t.timeout_ms = 5;
  t.created_at = time::SteadyTime{};
  // Converting to a Value first sorts the keys, and the creation instant is not among them.
  EXPECT_EQ(json::to_string(json::to_value(t)),
            R"({"command_type":"read","lane":"Query","payload":{"path":"x"},"session_id":"s",)"
            R"("task_id":"s-1","timeout_ms":5})");
  // Writing the record directly keeps declared member order, again without created_at.
  EXPECT_EQ(json::to_string(t), R"({"task_id":"s-1","session_id":"s","lane":"Query",)"
                                R"("command_type":"read","payload":{"path":"x"},"timeout_ms":5})");
}

}  // namespace
}  // namespace ovrin::code
