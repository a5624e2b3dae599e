/*
 * Checks the printer against the parser. Each parameterised case parses a source expression,
 * compares its printed text with the expected canonical form, and then parses that text again to
 * require an identical tree. Hand-built trees cover shapes that no parsed text yields without
 * Parens nodes, along with NaN and negative infinity, and those checks compare text only. A last
 * check shows that append_hcl_text keeps existing output.
 */
#include "platform/hcl/printer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/hcl/parser.hpp"

namespace ovrin::hcl {
namespace {

// The value of the single attribute `x` of a document.
Expression value_of(const std::string& source) {
  // The expression is wrapped as the attribute x of a one-line document, and the test reads back
  // the first item's value.
  auto body = parse("x = " + source + "\n");
  EXPECT_TRUE(body) << body.error().to_string() << "\n" << source;
  // On a parse failure an empty Expression is returned, so the following comparison fails instead
  // of indexing into an empty body.
  if (!body || body->items.empty()) return {};
  return std::get<Attribute>(body->items[0]).value;
}

struct TextCase {
  const char* source;
  const char* text;
};

class CanonicalText : public testing::TestWithParam<TextCase> {};

// The canonical text, and that it reads back as the very same tree.
TEST_P(CanonicalText, PrintsAndReadsBack) {
  // Cases cover number kinds at their limits, string escapes, template openers, operator
  // precedence, traversals, for expressions and heredocs inside containers.
  const TextCase& c = GetParam();
  const Expression e = value_of(c.source);
  const std::string text = to_hcl_text(e);
  EXPECT_EQ(text, c.text);
  // Whole trees are compared, so Parens nodes, the integer or float kind of each number, and
  // string contents must all survive the printed text.
  EXPECT_EQ(value_of(text), e) << text;
}

// 18446744073709551616 is one past the uint64 range, reads as a float and therefore prints with
// ".0". "5 .0" keeps its space because "5.0" would be a float literal. The indented heredoc reads
// back with its common indentation removed.
INSTANTIATE_TEST_SUITE_P(
    Expressions, CanonicalText,
    testing::Values(
        TextCase{"memory", "memory"}, TextCase{"null", "null"}, TextCase{"true", "true"},
        TextCase{"a.b", "a.b"}, TextCase{"1+2", "1 + 2"}, TextCase{"a[0]", "a[0]"},
        TextCase{"x?1:2", "x ? 1 : 2"}, TextCase{"upper(\"x\")", "upper(\"x\")"},
        TextCase{"provider :: env ( \"X\" )", "provider::env(\"X\")"},
        TextCase{"f(a,b...)", "f(a, b...)"}, TextCase{"f()", "f()"},
        TextCase{"18446744073709551615", "18446744073709551615"},
        TextCase{"18446744073709551616", "18446744073709551616.0"},
        TextCase{"-9223372036854775808", "-9223372036854775808"}, TextCase{"-0", "-0"},
        TextCase{"--0 - y", "--0 - y"}, TextCase{"2.0", "2.0"}, TextCase{"-1.5", "-1.5"},
        TextCase{"1e300", "1e+300"}, TextCase{"1e999", "1e999"}, TextCase{"--5", "--5"},
        TextCase{"-(5)", "-(5)"},
        TextCase{"\"a\\nb\\t\\\"q\\\" \\\\ é\"", "\"a\\nb\\t\\\"q\\\" \\\\ é\""},
        TextCase{"\"\\u0001\\u007f\"", "\"\\u0001\\u007F\""},
        TextCase{"\"$${x} %%{y} $$ %\"", "\"$${x} %%{y} $$ %\""},
        TextCase{"\"Bearer ${env(\"T\")} \\n\"", "\"Bearer ${env(\"T\")} \\n\""},
        TextCase{"[1,2,]", "[1, 2]"}, TextCase{"[]", "[]"},
        TextCase{"{a=1,\"b\":2}", "{ a = 1, \"b\" = 2 }"}, TextCase{"{}", "{}"},
        TextCase{"{ (k) = 1, a.b = 2 }", "{ (k) = 1, a.b = 2 }"},
        TextCase{"(1+2)*3", "(1 + 2) * 3"},
        TextCase{"1 + 2 * 3 - 4 / 5 % 6", "1 + 2 * 3 - 4 / 5 % 6"},
        TextCase{"a||b&&c==d<e", "a || b && c == d < e"},
        TextCase{"a != b && c >= d && e <= f && g > h", "a != b && c >= d && e <= f && g > h"},
        TextCase{"!a&&-b", "!a && -b"}, TextCase{"a?b?1:2:c?3:4", "a ? b ? 1 : 2 : c ? 3 : 4"},
        TextCase{"a.*.b", "a.*.b"}, TextCase{"a[*].c[0]", "a[*].c[0]"}, TextCase{"a.0.1", "a.0.1"},
        TextCase{"5 .0", "5 .0"}, TextCase{"a[\"k\"]", "a[\"k\"]"},
        TextCase{"[for x in xs: x if x]", "[for x in xs : x if x]"},
        TextCase{"{for k,v in m: k=>v...}", "{for k, v in m : k => v...}"},
        TextCase{"[for i, v in xs : {v = i}]", "[for i, v in xs : { v = i }]"},
        TextCase{"<<EOF\nline ${x}\nEOF", "<<EOF\nline ${x}\nEOF\n"},
        TextCase{"<<-EOF\n    a\n      b\n  EOF", "<<-EOF\na\n  b\nEOF\n"},
        TextCase{"{ a = <<EOF\nx\nEOF\n b = 2 }", "{ a = <<EOF\nx\nEOF\n b = 2 }"},
        TextCase{"[<<EOF\nx\nEOF\n + 1, 2]", "[<<EOF\nx\nEOF\n + 1, 2]"}));

// The uint64_t parameter matches the kind the reader gives to non-negative integer literals.
Expression num(uint64_t v) { return Expression{Number{v}}; }
Expression var(const char* name) { return Expression{Variable{name}}; }
Expression bin(BinaryOp op, Expression l, Expression r) {
  return Expression{Binary{op, std::move(l), std::move(r)}};
}

// Trees built by hand can hold what no text gives without parentheses; the printer adds them.
TEST(CanonicalText, ParenthesisesOperandsThatBindLoosely) {
  // Each case takes its own copy of sum and cond, because the helpers take their operands by
  // value.
  const Expression sum = bin(BinaryOp::Add, var("a"), var("b"));
  const Expression cond = Expression{Conditional{var("c"), num(1), num(2)}};
  struct Case {
    Expression tree;
    const char* text;
  };
  // These trees hold no Parens nodes, so only text is checked. Reading "(a + b) * 3" back would
  // add a Parens node and give a different tree.
  const Case cases[] = {
      {bin(BinaryOp::Multiply, sum, num(3)), "(a + b) * 3"},
      {bin(BinaryOp::Subtract, num(1), bin(BinaryOp::Subtract, num(2), num(3))), "1 - (2 - 3)"},
      {bin(BinaryOp::Add, cond, num(1)), "(c ? 1 : 2) + 1"},
      {Expression{Conditional{cond, num(3), num(4)}}, "(c ? 1 : 2) ? 3 : 4"},
      {Expression{GetAttr{sum, "d"}}, "(a + b).d"},
      {Expression{Splat{Expression{Unary{UnaryOp::Not, var("a")}}, true}}, "(!a)[*]"},
      {Expression{Unary{UnaryOp::Negate, num(5)}}, "-(5)"},
      {Expression{Unary{UnaryOp::Not, sum}}, "!(a + b)"},
      {Expression{GetAttr{Expression{Number{int64_t{-5}}}, "x"}}, "(-5).x"},
      {Expression{Number{std::numeric_limits<double>::quiet_NaN()}}, "(0 / 0)"},
      {Expression{Number{-std::numeric_limits<double>::infinity()}}, "-1e999"},
  };
  // Each case prints independently through to_hcl_text.
  for (const Case& c : cases) EXPECT_EQ(to_hcl_text(c.tree), c.text);
}

TEST(CanonicalText, AppendsToExistingText) {
  std::string out = "got: ";
  // The existing "got: " must stay in front of the appended expression.
  append_hcl_text(out, bin(BinaryOp::Add, num(1), num(2)));
  EXPECT_EQ(out, "got: 1 + 2");
}

}  // namespace
}  // namespace ovrin::hcl
