/*
 * Tests parse only through its results. Valid documents are rendered by dump into a compact prefix
 * text that names every node kind and number type, and each table row pairs a document with that
 * exact text. Invalid rows pair a document with the exact message, line and column of the first
 * error. Further tests check item positions counted in characters, the kMaxDepth limits for
 * expressions and blocks (including inputs far past them), a long document of repeated names, and
 * ParseError::to_string.
 */
#include "platform/hcl/parser.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "platform/text/quote.hpp"

namespace ovrin::hcl {

// Failures show the error as text.
void PrintTo(const ParseError& e, std::ostream* os) { *os << e.to_string(); }

namespace {

// A compact form of a tree that names every node kind, so that a table can state the exact
// tree a text gives: `u64:5`, `str"x"`, `(+ a b)`, `blk "l" {a=u64:1}`.
std::string dump(const Expression& e);

// Each element is preceded by one space, so an empty list adds nothing and an empty tuple dumps as
// "(tuple)".
std::string dump_list(const std::vector<Expression>& items) {
  std::string out;
  for (const Expression& item : items) out += " " + dump(item);
  return out;
}

// The prefix tells the three number alternatives apart, so a row can require that -0 stays i64:0
// and that 2^64 becomes a double.
std::string dump_number(const Number& n) {
  if (const uint64_t* u = std::get_if<uint64_t>(&n.value)) return "u64:" + std::to_string(*u);
  if (const int64_t* i = std::get_if<int64_t>(&n.value)) return "i64:" + std::to_string(*i);
  // to_chars with no format writes the shortest text that reads back to the same double: 2.5E-1 as
  // 0.25, 1e3 as 1000, infinity as inf.
  char buf[64];
  const double d = std::get<double>(n.value);
  return "f64:" + std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// Each case reads the alternative its kind names, which works because Kind lists the alternatives
// in Node's order. Operators print as written in HCL, so 1 + 2 * 3 gives (+ u64:1 (* u64:2
// u64:3)).
std::string dump(const Expression& e) {
  switch (e.kind()) {
    case Expression::Kind::Null:
      return "null";
    case Expression::Kind::Bool:
      return e.as<Bool>()->value ? "true" : "false";
    case Expression::Kind::Number:
      return dump_number(*e.as<Number>());
    case Expression::Kind::String:
      // Values go through debug_quoted, so decoded characters such as a tab show escaped again, as
      // \t.
      return "str" + text::debug_quoted(e.as<String>()->value);
    case Expression::Kind::Template: {
      const Template& t = *e.as<Template>();
      // A quoted template shows as tpl plus its raw text. A heredoc shows its introducer and
      // marker before the raw lines, as in <<-EOT"a\n".
      if (!t.heredoc) return "tpl" + text::debug_quoted(t.raw);
      return std::string(t.heredoc->indented ? "<<-" : "<<") + t.heredoc->marker +
             text::debug_quoted(t.raw);
    }
    case Expression::Kind::Tuple:
      return "(tuple" + dump_list(e.as<Tuple>()->elements) + ")";
    case Expression::Kind::Object: {
      std::string out = "(object";
      for (const ObjectItem& item : e.as<Object>()->items) {
        // Keys are dumped as expressions, so a bare key k shows as var:k and a quoted one as
        // str"s".
        out += " (" + dump(item.key) + " " + dump(item.value) + ")";
      }
      return out + ")";
    }
    case Expression::Kind::FunctionCall: {
      const FunctionCall& c = *e.as<FunctionCall>();
      std::string name;
      // Namespaces are joined with "::" in front of the name, as in provider::env. A trailing "
      // ..." marks expand_final.
      for (const std::string& ns : c.namespaces) name += ns + "::";
      return "(call " + name + c.name + dump_list(c.args) + (c.expand_final ? " ..." : "") + ")";
    }
    case Expression::Kind::Variable:
      return "var:" + e.as<Variable>()->name;
    case Expression::Kind::GetAttr: {
      const GetAttr& g = *e.as<GetAttr>();
      return "(. " + dump(*g.object) + " " + g.name + ")";
    }
    case Expression::Kind::Index: {
      const Index& x = *e.as<Index>();
      // "index." marks the legacy form, so x.0.1 dumps as (index. (index. var:x u64:0) u64:1).
      return std::string(x.legacy ? "(index. " : "(index ") + dump(*x.collection) + " " +
             dump(*x.key) + ")";
    }
    case Expression::Kind::Splat: {
      const Splat& s = *e.as<Splat>();
      // "[*]" marks a full splat and ".*" an attribute-only one. Traversals after it wrap the
      // splat, as in (. (.* var:x) name).
      return std::string(s.full ? "([*] " : "(.* ") + dump(*s.source) + ")";
    }
    case Expression::Kind::Conditional: {
      const Conditional& c = *e.as<Conditional>();
      // The order is condition, true result, false result. x ? 1 : y ? 2 : 3 nests the second
      // conditional in the false branch.
      return "(? " + dump(*c.condition) + " " + dump(*c.if_true) + " " + dump(*c.if_false) + ")";
    }
    case Expression::Kind::Unary: {
      const Unary& u = *e.as<Unary>();
      return "(" + std::string(operator_text(u.op)) + " " + dump(*u.operand) + ")";
    }
    case Expression::Kind::Binary: {
      const Binary& b = *e.as<Binary>();
      return "(" + std::string(operator_text(b.op)) + " " + dump(*b.lhs) + " " + dump(*b.rhs) + ")";
    }
    case Expression::Kind::For: {
      const For& f = *e.as<For>();
      // for{} means a key is present (object form) and for[] means it is not. An empty key
      // variable prints as "_", so [for x in xs : x] gives (for[] _ x var:xs var:x).
      std::string out = f.key ? "(for{} " : "(for[] ";
      out += (f.key_var.empty() ? "_" : f.key_var) + " " + f.value_var + " " + dump(*f.collection);
      // key and condition are optional boxes, so two dereferences reach the Expression.
      if (f.key) out += " " + dump(**f.key);
      out += " " + dump(*f.value);
      if (f.grouping) out += " ...";
      if (f.condition) out += " if " + dump(**f.condition);
      return out + ")";
    }
    case Expression::Kind::Parens:
      return "(paren " + dump(*e.as<Parens>()->inner) + ")";
  }
  // Reached only for a kind value outside the enumerators.
  return "?";
}

// Items are separated by "; ". A block prints as its type, its labels and its body in braces, so
// an empty block dumps as "mcp_servers {}" and an empty document as the empty string.
std::string dump(const Body& body) {
  std::string out;
  for (const Item& item : body.items) {
    if (!out.empty()) out += "; ";
    if (const Attribute* a = std::get_if<Attribute>(&item)) {
      out += a->name + "=" + dump(a->value);
    } else {
      const Block& b = std::get<Block>(item);
      out += b.type_name;
      // Labels print quoted whether they were written bare or quoted, so providers other "two"
      // dumps as providers "other" "two".
      for (const std::string& label : b.labels) out += " " + text::debug_quoted(label);
      out += " {" + dump(b.body) + "}";
    }
  }
  return out;
}

// One document and the dump its parse must give.
struct ValidCase {
  const char* text;
  const char* tree;
};

class ParseValid : public testing::TestWithParam<ValidCase> {};

TEST_P(ParseValid, GivesTree) {
  const ValidCase& c = GetParam();
  auto body = parse(c.text);
  // ASSERT stops before a failed result is dereferenced, and it prints the error together with the
  // input.
  ASSERT_TRUE(body) << body.error().to_string() << "\n" << c.text;
  EXPECT_EQ(dump(*body), c.tree) << c.text;
}

// Rows are grouped by feature. Each expected tree fixes node kinds, number types and nesting
// exactly, so precedence and left-to-right grouping show in the parentheses: a - b - c gives (- (-
// var:a var:b) var:c), and b-1 stays one variable because '-' continues identifiers.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseValid,
    testing::Values(
        // Bodies: attributes and blocks in source order, labels of both kinds, nesting.
        ValidCase{"", ""}, ValidCase{"a = 1\nb = 2\na = 3\n", "a=u64:1; b=u64:2; a=u64:3"},
        ValidCase{"default_model = \"openai/gpt\"\n"
                  "providers \"openai\" {\n"
                  "  name = \"openai\"\n"
                  "  models {\n"
                  "    id = \"gpt\"\n"
                  "  }\n"
                  "}\n"
                  "providers other \"two\" { name = \"x\" }\n"
                  "mcp_servers {}\n",
                  "default_model=str\"openai/gpt\"; "
                  "providers \"openai\" {name=str\"openai\"; models {id=str\"gpt\"}}; "
                  "providers \"other\" \"two\" {name=str\"x\"}; mcp_servers {}"},
        ValidCase{"a { b { c { d = 1 } } }", "a {b {c {d=u64:1}}}"},
        ValidCase{"blk \"a\\tb\" {\n}", "blk \"a\\tb\" {}"},
        ValidCase{"a = 1\r\nb {\r\n  c = 2\r\n}\r\n", "a=u64:1; b {c=u64:2}"},
        ValidCase{"\xEF\xBB\xBF"
                  "a = 1",
                  "a=u64:1"},
        ValidCase{"x-api-key = 1\n_y = 2\nnaïve = 3", "x-api-key=u64:1; _y=u64:2; naïve=u64:3"},
        // Comments everywhere.
        ValidCase{"# top\n// second\n/* block\n   comment */ a = 1 # trailing\n"
                  "b = [ # in a tuple\n  1, // one\n  /* two */ 2,\n]\n"
                  "c /* before the body */ { # in a block\n  d = 1 /* after */\n  e = {\n"
                  "    # in an object\n    f = 1 // after an item\n  }\n}\n",
                  "a=u64:1; b=(tuple u64:1 u64:2); c {d=u64:1; e=(object (var:f u64:1))}"},
        // Literals.
        ValidCase{"a = null\nb = true\nc = false\nd = 42\ne = 1.5\nf = 1e3\ng = 2.5E-1\nh = 007",
                  "a=null; b=true; c=false; d=u64:42; e=f64:1.5; f=f64:1000; g=f64:0.25; h=u64:7"},
        ValidCase{"a = 18446744073709551615\nb = 18446744073709551616\n"
                  "c = -9223372036854775808\nd = -9223372036854775809\ne = -5\nf = -1.5\n"
                  "g = -0\nh = - 7\ni = 1e999\nj = 1e-999\nk = -18446744073709551615",
                  "a=u64:18446744073709551615; b=f64:18446744073709551616; "
                  "c=i64:-9223372036854775808; d=f64:-9223372036854775808; e=i64:-5; f=f64:-1.5; "
                  "g=i64:0; h=i64:-7; i=f64:inf; j=f64:0; k=f64:-18446744073709551616"},
        ValidCase{"a = --5\nb = -(5)\nc = -x\nd = -5.x\ne = !true",
                  "a=(- i64:-5); b=(- (paren u64:5)); c=(- var:x); d=(- (. u64:5 x)); e=(! true)"},
        // Strings decode their escapes; "$${" and "%%{" are literal.
        ValidCase{"a = \"q\\\"b\\\\s\\n\\r\\t\\u00e9\\U0001F600\"\nb = \"$${x} %%{y} $ % $$\"\n"
                  "c = \"\"\nd = \"tab\there\"",
                  "a=str\"q\\\"b\\\\s\\n\\r\\té😀\"; b=str\"${x} %{y} $ % $$\"; c=str\"\"; "
                  "d=str\"tab\\there\""},
        // Templates keep their raw text.
        ValidCase{"a = \"Bearer ${env(\"TOKEN\")}\"\nb = \"\\n${x}\"\n"
                  "c = \"%{ if a }x%{ else }y%{ endif }\"\nd = \"${ {k = \"}\"}.k }\"\n"
                  "e = \"${~ x ~}%{~ for k, v in m ~}${k}%{ endfor }\"",
                  "a=tpl\"Bearer ${env(\\\"TOKEN\\\")}\"; b=tpl\"\\\\n${x}\"; "
                  "c=tpl\"%{ if a }x%{ else }y%{ endif }\"; d=tpl\"${ {k = \\\"}\\\"}.k }\"; "
                  "e=tpl\"${~ x ~}%{~ for k, v in m ~}${k}%{ endfor }\""},
        // Heredocs, plain and indented; the closing marker may be indented.
        ValidCase{"a = <<EOF\nline1\n  line2 ${x}\n\"q\" \\n\nEOF\nb = 1",
                  "a=<<EOF\"line1\\n  line2 ${x}\\n\\\"q\\\" \\\\n\\n\"; b=u64:1"},
        ValidCase{"a = <<-EOT\n    a\n      b\n\n  \n    c\n    EOT\n",
                  "a=<<-EOT\"a\\n  b\\n\\n\\nc\\n\""},
        ValidCase{"a = <<EOF\nEOF", "a=<<EOF\"\""},
        ValidCase{"a = <<EOF\n  x\n  EOF\nb = <<-X\n\tt\n\tX", "a=<<EOF\"  x\\n\"; b=<<-X\"t\\n\""},
        ValidCase{"a = <<EOF\n${f(\n  1)}\nEOFX\nEOF\n", "a=<<EOF\"${f(\\n  1)}\\nEOFX\\n\""},
        ValidCase{"a = [<<EOF\nx\nEOF\n, 2]", "a=(tuple <<EOF\"x\\n\" u64:2)"},
        // Function calls.
        ValidCase{"a = env(\"X\")\nb = provider::env(\"X\")\nc = f()\nd = f(1, 2,)\n"
                  "e = g(a, b...)\nf = a::b::c(\n  1,\n  2\n)\ng = true()",
                  "a=(call env str\"X\"); b=(call provider::env str\"X\"); c=(call f); "
                  "d=(call f u64:1 u64:2); e=(call g var:a var:b ...); "
                  "f=(call a::b::c u64:1 u64:2); g=(call true)"},
        // Objects with '=' and ':', commas or newlines, trailing commas; tuples.
        ValidCase{"a = { k = 1, \"s\" = 2, c: 3, }\nb = {\n  x = 1\n\n  y = [1,\n 2]\n}\n"
                  "c = {}\nd = { (k) = 1, 1 = 2, a.b = 3, \"${t}\" = 4 }",
                  "a=(object (var:k u64:1) (str\"s\" u64:2) (var:c u64:3)); "
                  "b=(object (var:x u64:1) (var:y (tuple u64:1 u64:2))); c=(object); "
                  "d=(object ((paren var:k) u64:1) (u64:1 u64:2) ((. var:a b) u64:3) (tpl\"${t}\" "
                  "u64:4))"},
        ValidCase{"a = [1, 2,]\nb = []\nc = [\n  [\"x\"],\n  {},\n]\nd = [for]\ne = { for = 1 }",
                  "a=(tuple u64:1 u64:2); b=(tuple); c=(tuple (tuple str\"x\") (object)); "
                  "d=(tuple var:for); e=(object (var:for u64:1))"},
        // Operators with their precedence, left to right within a level.
        ValidCase{"a = 1 + 2 * 3\nb = a || b && c == d < e + f * g\nc = (1 + 2) * 3\n"
                  "d = a - b - c\ne = !a && -b\nf = a != b\ng = a >= b % 2\nh = 1 -\n  2",
                  "a=(+ u64:1 (* u64:2 u64:3)); "
                  "b=(|| var:a (&& var:b (== var:c (< var:d (+ var:e (* var:f var:g)))))); "
                  "c=(* (paren (+ u64:1 u64:2)) u64:3); d=(- (- var:a var:b) var:c); "
                  "e=(&& (! var:a) (- var:b)); f=(!= var:a var:b); g=(>= var:a (% var:b u64:2)); "
                  "h=(- u64:1 u64:2)"},
        ValidCase{"a = x ? 1 : y ? 2 : 3\nb = a == b ? c + 1 : d\nc = (x ? 1 : 2) ? 3 : 4\nd = b-1",
                  "a=(? var:x u64:1 (? var:y u64:2 u64:3)); b=(? (== var:a var:b) (+ var:c u64:1) "
                  "var:d); c=(? (paren (? var:x u64:1 u64:2)) u64:3 u64:4); d=var:b-1"},
        // Traversals, indexes and splats.
        ValidCase{"a = x.y[0].z\nb = x.0.1\nc = x.*.name\nd = x[*].id\ne = x[\"k\"][i + 1]\n"
                  "f = x [ * ]",
                  "a=(. (index (. var:x y) u64:0) z); b=(index. (index. var:x u64:0) u64:1); "
                  "c=(. (.* var:x) name); d=(. ([*] var:x) id); "
                  "e=(index (index var:x str\"k\") (+ var:i u64:1)); f=([*] var:x)"},
        // For expressions.
        ValidCase{"a = [for x in xs : x if x > 0]\nb = {for k, v in m : k => v...}\n"
                  "c = [for i, v in xs : v]\nd = {\n  for k, v in m :\n  k => upper(v)\n  if v != "
                  "\"\"\n}",
                  "a=(for[] _ x var:xs var:x if (> var:x u64:0)); "
                  "b=(for{} k v var:m var:k var:v ...); c=(for[] i v var:xs var:v); "
                  "d=(for{} k v var:m var:k (call upper var:v) if (!= var:v str\"\"))"}));

TEST(Parse, PlacesItemsByLineAndCharacterColumn) {
  auto body = parse("a = \"ééé\"\n  blk \"l\" {\n    c = 1\n  }\n");
  ASSERT_TRUE(body) << body.error().to_string();
  ASSERT_EQ(body->items.size(), 2u);
  EXPECT_EQ(std::get<Attribute>(body->items[0]).pos, (Position{1, 1}));
  const Block& blk = std::get<Block>(body->items[1]);
  EXPECT_EQ(blk.pos, (Position{2, 3}));
  EXPECT_EQ(std::get<Attribute>(blk.body.items[0]).pos, (Position{3, 5}));
}

// The expected message, plus the line and column (both from 1) the error points at.
struct InvalidCase {
  const char* text;
  const char* message;
  size_t line, column;
};

class ParseInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(ParseInvalid, ReportsWhatAndWhere) {
  const InvalidCase& c = GetParam();
  auto body = parse(c.text);
  ASSERT_FALSE(body) << c.text;
  // The whole ParseError is compared, so the right message at the wrong place fails.
  EXPECT_EQ(body.error(), (ParseError{c.message, c.line, c.column})) << body.error().to_string();
}

// Unterminated strings and unclosed brackets point at their opening character, and bad escapes at
// the backslash. Columns count characters: in x = "é" 1 the 1 is the tenth byte but column 9.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseInvalid,
    testing::Values(
        InvalidCase{"a = \"abc", "unterminated string: expected '\"' before the end of input", 1,
                    5},
        InvalidCase{"a = \"abc\nb = 1",
                    "unterminated string: expected '\"' before the end of the line", 1, 5},
        InvalidCase{"a = \"abc\\", "unterminated string: expected '\"' before the end of input", 1,
                    5},
        InvalidCase{"a = <<EOF\nabc\n EOFX\n",
                    "unterminated heredoc: expected a line holding only \"EOF\"", 1, 5},
        InvalidCase{"a = 1 /* x", "unterminated comment: expected \"*/\"", 1, 7},
        InvalidCase{"x = 1\nb {\n a = 1\n",
                    "unterminated block \"b\": expected '}' before the end of input", 2, 1},
        InvalidCase{"a 1", "expected '=' or '{' after \"a\", found \"1\"", 1, 3},
        InvalidCase{"a\nb = 1", "expected '=' or '{' after \"a\", found a newline", 1, 2},
        InvalidCase{"blk x = 1", "expected '{' after the labels of block \"blk\", found \"=\"", 1,
                    7},
        InvalidCase{"blk \"${x}\" {}",
                    "a block label must be a plain string, without \"${\" or \"%{\"", 1, 5},
        InvalidCase{"1a = 2", "expected an attribute name or a block type, found \"1a\"", 1, 1},
        InvalidCase{"a = )", "expected an expression, found \")\"", 1, 5},
        InvalidCase{"a =\n1", "expected an expression, found a newline", 1, 4},
        InvalidCase{"a = 1 b = 2", "expected a newline after the attribute, found \"b\"", 1, 7},
        InvalidCase{"b {} c = 1", "expected a newline after the block, found \"c\"", 1, 6},
        InvalidCase{"a = 1\rb = 2", "expected a newline after the attribute, found \"\\r\"", 1, 6},
        InvalidCase{"x = \"é\" 1", "expected a newline after the attribute, found \"1\"", 1, 9},
        InvalidCase{"a = 1\n\n  b = ]", "expected an expression, found \"]\"", 3, 7},
        InvalidCase{"}", "unexpected '}' outside any block", 1, 1},
        InvalidCase{"a = \"\\q\"",
                    "invalid escape sequence \"\\\\q\" (expected \\n, \\r, \\t, \\\", \\\\, "
                    "\\uNNNN or \\UNNNNNNNN)",
                    1, 6},
        InvalidCase{"a = \"\\u12\"",
                    "invalid escape sequence \"\\\\u12\": expected 4 hexadecimal digits", 1, 6},
        InvalidCase{"a = \"\\uD800\"",
                    "invalid escape sequence \"\\\\uD800\": not a Unicode scalar value", 1, 6},
        InvalidCase{"a = \"\\U00110000\"",
                    "invalid escape sequence \"\\\\U00110000\": not a Unicode scalar value", 1, 6},
        InvalidCase{"a = 1e", "invalid number \"1e\": expected digits in the exponent", 1, 5},
        InvalidCase{"a = 2.5e+", "invalid number \"2.5e\": expected digits in the exponent", 1, 5},
        InvalidCase{"a = 0x1F", "invalid number \"0x1F\"", 1, 5},
        InvalidCase{"a = x.99999999999999999999",
                    "invalid index \"99999999999999999999\": too large", 1, 7},
        InvalidCase{"a = [1, 2", "unclosed '[': expected ']' before the end of input", 1, 5},
        InvalidCase{"a = [1 2]", "expected ',' or ']' after a tuple element, found \"2\"", 1, 8},
        InvalidCase{"a = f(1", "unclosed '(': expected ')' before the end of input", 1, 6},
        InvalidCase{"a = f(1 2)", "expected ',' or ')' after a function argument, found \"2\"", 1,
                    9},
        InvalidCase{"a = f(x..., y)", "expected ')' after the expanded argument, found \",\"", 1,
                    11},
        InvalidCase{"a = (1", "unclosed '(': expected ')' before the end of input", 1, 5},
        InvalidCase{"a = {b = 1", "unclosed '{': expected '}' before the end of input", 1, 5},
        InvalidCase{"a = {b 1}", "expected '=' or ':' after the object key, found \"1\"", 1, 8},
        InvalidCase{"a = {b = 1 c = 2}",
                    "expected ',', a newline or '}' after an object item, found \"c\"", 1, 12},
        InvalidCase{"a = {b =\n1}", "expected an expression, found a newline", 1, 9},
        InvalidCase{"a = x[1", "unclosed '[': expected ']' before the end of input", 1, 6},
        InvalidCase{"a = x[*", "unclosed '[': expected ']' before the end of input", 1, 6},
        InvalidCase{"a = b.", "expected an attribute name after '.', found end of input", 1, 7},
        InvalidCase{"a = x ? 1",
                    "expected ':' after the true result of the conditional, found end of input", 1,
                    10},
        InvalidCase{"a = provider::env",
                    "expected '(' after the namespaced function name \"env\", found end of input",
                    1, 18},
        InvalidCase{"a = p::(1)", "expected a function name after \"::\", found \"(\"", 1, 8},
        InvalidCase{"a = [for x xs : x]", "expected \"in\" after the for variables, found \"xs\"",
                    1, 12},
        InvalidCase{"a = [for x in xs x]", "expected ':' after the for collection, found \"x\"", 1,
                    18},
        InvalidCase{"a = [for x in xs : k => v]",
                    "\"=>\" is only allowed in an object for expression ({for ...})", 1, 22},
        InvalidCase{"a = {for k, v in m : k}",
                    "expected \"=>\" after the key of an object for expression, found \"}\"", 1,
                    23},
        InvalidCase{"a = [for x in xs : x", "unclosed '[': expected ']' before the end of input", 1,
                    5},
        InvalidCase{"a = \"${x\"", "expected '}' to end the interpolation, found \"\\\"\"", 1, 9},
        InvalidCase{"a = \"${}\"", "expected an expression, found \"}\"", 1, 8},
        InvalidCase{"a = \"${\"", "unterminated string: expected '\"' before the end of input", 1,
                    8},
        InvalidCase{"a = \"%{ if x }y\"", "unterminated \"%{ if }\": expected \"%{ endif }\"", 1,
                    6},
        InvalidCase{"a = <<EOF\n%{ for x in y }\nEOF",
                    "unterminated \"%{ for }\": expected \"%{ endfor }\"", 2, 1},
        InvalidCase{"a = \"%{ endif }\"", "\"%{ endif }\" without a matching \"%{ if }\"", 1, 6},
        InvalidCase{"a = \"%{ for x in y }%{ else }%{ endfor }\"",
                    "\"%{ else }\" without a matching \"%{ if }\"", 1, 21},
        InvalidCase{"a = \"%{ if x }%{ endfor }\"",
                    "\"%{ endfor }\" without a matching \"%{ for }\"", 1, 15},
        InvalidCase{
            "a = \"%{ bogus }\"",
            "expected a template directive (if, else, endif, for or endfor), found \"bogus\"", 1,
            9},
        InvalidCase{"a = <<EOF x\nEOF",
                    "expected a newline after the heredoc marker \"EOF\", found \" \"", 1, 10},
        InvalidCase{"a = <<-1\n1\n",
                    "expected a heredoc marker (an identifier) after \"<<-\", found \"1\"", 1, 8},
        InvalidCase{"a = \"\xFF\"", "invalid UTF-8 in the text", 1, 6},
        InvalidCase{"a = \"é\xE9\"", "invalid UTF-8 in the text", 1, 7}));

// The text of `n` nested constructs around a leaf, as an attribute value.
std::string nested(const std::string& open, const std::string& leaf, const std::string& close,
                   int n) {
  // nested("[", "1", "]", 2) gives a = [[1]].
  std::string s = "a = ";
  for (int i = 0; i < n; ++i) s += open;
  s += leaf;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// For each construct, exactly kMaxDepth levels parse and one more fails with the depth message.
// Besides brackets, the constructs include traversals, indexes, chained additions, calls and
// conditionals nested in the false branch.
TEST(Parse, BoundsNestingDepth) {
  const std::string too_deep = "expression nested too deeply (more than 256 levels)";
  struct Case {
    std::string open, leaf, close;
  };
  for (const Case& c : {Case{"[", "1", "]"}, Case{"(", "1", ")"}, Case{"{k = ", "1", "}"},
                        Case{"!", "x", ""}, Case{"", "x", ".b"}, Case{"", "x", "[0]"},
                        Case{"", "1", " + 1"}, Case{"f(", "1", ")"}, Case{"x ? 1 : ", "2", ""}}) {
    SCOPED_TRACE(c.open + c.leaf + c.close);
    EXPECT_TRUE(parse(nested(c.open, c.leaf, c.close, kMaxDepth)));
    auto deeper = parse(nested(c.open, c.leaf, c.close, kMaxDepth + 1));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().message, too_deep);
  }
  // Far past the limit, nothing recurses without bound.
  for (const char* open : {"[", "(", "{k=", "-", "!", "\"${", "<<EOF\n${"}) {
    auto r = parse(nested(open, "1", "", 200000));
    ASSERT_FALSE(r) << open;
    EXPECT_EQ(r.error().message, too_deep) << open;
  }
}

TEST(Parse, BoundsBlockNesting) {
  // n lines "b {" followed by n lines "}".
  auto blocks = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "b {\n";
    for (int i = 0; i < n; ++i) s += "}\n";
    return s;
  };
  EXPECT_TRUE(parse(blocks(kMaxDepth)));
  auto deeper = parse(blocks(kMaxDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(),
            (ParseError{"blocks nested too deeply (more than 256 levels)", kMaxDepth + 1, 3}));
  // One identifier of 100000 bytes followed by 100000 braces must give an error result.
  EXPECT_FALSE(parse(std::string(100000, 'b') + std::string(100000, '{')));
}

TEST(Parse, KeepsEveryItemOfALargeDocument) {
  // 20000 attributes use only the seven names k0..k6, so nearly all of them are duplicates. Every
  // one must be kept in order, and the last holds [19999].
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "k" + std::to_string(i % 7) + " = [" + std::to_string(i) + "]\n";
  auto body = parse(text);
  ASSERT_TRUE(body) << body.error().to_string();
  ASSERT_EQ(body->items.size(), 20000u);
  EXPECT_EQ(dump(std::get<Attribute>(body->items.back()).value), "(tuple u64:19999)");
}

TEST(ParseError, ToStringNamesThePlace) {
  // to_string appends " at line L column C" to the message, with the numbers unchanged.
  EXPECT_EQ((ParseError{"unexpected '}' outside any block", 3, 7}).to_string(),
            "unexpected '}' outside any block at line 3 column 7");
}

}  // namespace
}  // namespace ovrin::hcl
