/*
 * Turns an expression tree back into HCL source text by walking it recursively and appending to
 * one string. Before writing an operand, the printer compares how tightly it binds (binding) with
 * what its position needs. It adds parentheses only where reading the text back would otherwise
 * group it differently, and it prints Parens nodes as they stand. Numbers, strings and templates
 * are written so that the reader gives back the same value kind. Integers stay integers, floats
 * keep a '.' or exponent, and template openers inside plain strings are escaped.
 */
#include "platform/hcl/printer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ovrin::hcl {

namespace {

// Binding strength of what an expression prints as; operands that bind more loosely than
// their place requires get parentheses. Trees read from text never need them.
constexpr int kConditional = 0;
// A unary operator or negative literal can stand unwrapped where a Binary operand is required, but
// not as the source of a traversal or splat.
constexpr int kUnary = 7;
constexpr int kTerm = 8;

// A literal counts as negative when its text starts with '-'. That covers an int64 at or below
// zero and any double with the sign bit set, including -0.0 and -infinity.
bool is_negative_number(const Expression& e) {
  const Number* n = e.as<Number>();
  if (!n) return false;
  if (const int64_t* i = std::get_if<int64_t>(&n->value)) return *i <= 0;  // 0 only as -0
  if (const double* d = std::get_if<double>(&n->value)) return std::signbit(*d);
  return false;
}

// Conditionals bind loosest and Binary nodes use their operator's precedence. Unary operators and
// negative literals sit at kUnary. Everything else sits at kTerm and never needs parentheses:
// variables, literals, calls, traversals, collections, for expressions and Parens nodes.
int binding(const Expression& e) {
  if (const Binary* b = e.as<Binary>()) return precedence(b->op);
  if (e.as<Conditional>()) return kConditional;
  if (e.as<Unary>() || is_negative_number(e)) return kUnary;
  return kTerm;
}

// Non-negative integer literals are kept as uint64 and printed plainly. An int64 prints with its
// own sign, and an int64 0 gets a leading '-'.
void append_number(std::string& out, const Number& n) {
  char buf[64];
  if (const uint64_t* u = std::get_if<uint64_t>(&n.value)) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *u).ptr);
  } else if (const int64_t* i = std::get_if<int64_t>(&n.value)) {
    if (*i == 0) out += '-';  // the value of "-0"
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else {
    const double d = std::get<double>(n.value);
    if (std::isnan(d)) {
      // Reading "(0 / 0)" back gives a Binary tree rather than a NaN literal, so this value only
      // has a printed form.
      out += "(0 / 0)";  // no literal spells NaN
    } else if (std::isinf(d)) {
      out += d < 0 ? "-1e999" : "1e999";  // reads back as infinity
    } else {
      // std::to_chars writes the shortest text that reads back as the same double, for example
      // 1e300 as "1e+300". The double 18446744073709551616 prints with neither '.' nor 'e', so it
      // gets ".0", and 2.0 likewise prints as "2.0".
      const std::string_view text(buf, std::to_chars(buf, buf + sizeof buf, d).ptr - buf);
      out += text;
      // Keep it a float when read back.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
  }
}

// Bytes 0x80 and above pass through unchanged, so UTF-8 text such as "é" stays as it is.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
      case '%':
        out += static_cast<char>(c);
        // "${" and "%{" would open a template sequence.
        if (i + 1 < s.size() && s[i + 1] == '{') out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_expr(std::string& out, const Expression& e);

// The caller decides whether parentheses are needed by comparing binding levels.
void append_operand(std::string& out, const Expression& e, bool parens) {
  if (parens) out += '(';
  append_expr(out, e);
  if (parens) out += ')';
}

// The source of a traversal or splat.
void append_source(std::string& out, const Expression& e) {
  // Anything looser than kTerm is wrapped. A sum gives "(a + b).d". The literal -5 gives "(-5).x",
  // because "-5.x" reads as the negation of 5.x.
  append_operand(out, e, binding(e) < kTerm);
}

void append_list(std::string& out, const std::vector<Expression>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_expr(out, items[i]);
  }
}

// An object for expression ({...}) has a key expression and a tuple form ([...]) has none, so
// f.key alone picks the brackets. A key variable appears only when one was named, and "..." marks
// grouping.
void append_for(std::string& out, const For& f) {
  out += f.key ? "{for " : "[for ";
  if (!f.key_var.empty()) {
    out += f.key_var;
    out += ", ";
  }
  out += f.value_var;
  out += " in ";
  append_expr(out, *f.collection);
  out += " : ";
  if (f.key) {
    append_expr(out, **f.key);
    out += " => ";
  }
  append_expr(out, *f.value);
  if (f.grouping) out += "...";
  if (f.condition) {
    out += " if ";
    append_expr(out, **f.condition);
  }
  out += f.key ? '}' : ']';
}

void append_expr(std::string& out, const Expression& e) {
  switch (e.kind()) {
    case Expression::Kind::Null:
      out += "null";
      return;
    case Expression::Kind::Bool:
      out += e.as<Bool>()->value ? "true" : "false";
      return;
    case Expression::Kind::Number:
      append_number(out, *e.as<Number>());
      return;
    case Expression::Kind::String:
      append_string(out, e.as<String>()->value);
      return;
    case Expression::Kind::Template: {
      const Template& t = *e.as<Template>();
      // A plain template's raw text keeps its escapes and ${...} sequences as written, so it goes
      // between quotes unchanged.
      if (!t.heredoc) {
        out += '"';
        out += t.raw;
        out += '"';
        return;
      }
      // The closing marker must end its line; containers read past the newline.
      out += t.heredoc->indented ? "<<-" : "<<";
      out += t.heredoc->marker;
      out += '\n';
      out += t.raw;
      // This newline puts the closing marker on its own line. Empty raw text puts the marker
      // straight after the opening line.
      if (!t.raw.empty() && t.raw.back() != '\n') out += '\n';
      out += t.heredoc->marker;
      out += '\n';
      return;
    }
    case Expression::Kind::Tuple:
      out += '[';
      append_list(out, e.as<Tuple>()->elements);
      out += ']';
      return;
    case Expression::Kind::Object: {
      const Object& o = *e.as<Object>();
      // An empty object prints as "{}" without the inner spaces that "{ a = 1 }" has.
      if (o.items.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      // Keys go through append_expr like any expression, so "(k)" keeps its Parens node and "a.b"
      // prints as a traversal.
      for (size_t i = 0; i < o.items.size(); ++i) {
        // After a heredoc the newline already separates the items.
        if (i > 0) out += out.back() == '\n' ? " " : ", ";
        append_expr(out, o.items[i].key);
        out += " = ";
        append_expr(out, o.items[i].value);
      }
      out += " }";
      return;
    }
    case Expression::Kind::FunctionCall: {
      const FunctionCall& c = *e.as<FunctionCall>();
      for (const std::string& ns : c.namespaces) {
        out += ns;
        out += "::";
      }
      out += c.name;
      out += '(';
      append_list(out, c.args);
      // "..." is printed only when there is at least one argument, because the reader accepts it
      // only after an argument.
      if (c.expand_final && !c.args.empty()) out += "...";
      out += ')';
      return;
    }
    case Expression::Kind::Variable:
      out += e.as<Variable>()->name;
      return;
    case Expression::Kind::GetAttr: {
      const GetAttr& g = *e.as<GetAttr>();
      append_source(out, *g.object);
      out += '.';
      out += g.name;
      return;
    }
    case Expression::Kind::Index: {
      const Index& x = *e.as<Index>();
      append_source(out, *x.collection);
      // The dotted legacy form applies only to uint64 keys such as "a.0.1". Any other key,
      // including a string, prints in brackets.
      if (x.legacy && x.key->as<Number>() && std::get_if<uint64_t>(&x.key->as<Number>()->value)) {
        // "5.0" would read back as a float.
        if (x.collection->as<Number>()) out += ' ';
        out += '.';
        append_expr(out, *x.key);
      } else {
        out += '[';
        append_expr(out, *x.key);
        out += ']';
      }
      return;
    }
    case Expression::Kind::Splat: {
      const Splat& s = *e.as<Splat>();
      append_source(out, *s.source);
      out += s.full ? "[*]" : ".*";
      return;
    }
    case Expression::Kind::Conditional: {
      const Conditional& c = *e.as<Conditional>();
      // Only a conditional in the condition slot needs wrapping, as in "(c ? 1 : 2) ? 3 : 4". The
      // branches are never wrapped because the reader parses each as a full expression, so "a ? b
      // ? 1 : 2 : c ? 3 : 4" reads back with the same nesting.
      append_operand(out, *c.condition, binding(*c.condition) == kConditional);
      out += " ? ";
      append_expr(out, *c.if_true);
      out += " : ";
      append_expr(out, *c.if_false);
      return;
    }
    case Expression::Kind::Unary: {
      const Unary& u = *e.as<Unary>();
      out += operator_text(u.op);
      // "-5" would read back as the literal -5.
      const bool literal =
          u.op == UnaryOp::Negate && u.operand->as<Number>() && !is_negative_number(*u.operand);
      // Negating a non-negative literal is wrapped ("-(5)"). Negating a negative literal is not:
      // Negate over -0 prints "--0", which reads back as a Unary over the literal. Operands looser
      // than kUnary are wrapped, as in "!(a + b)".
      append_operand(out, *u.operand, literal || binding(*u.operand) < kUnary);
      return;
    }
    case Expression::Kind::Binary: {
      const Binary& b = *e.as<Binary>();
      const int p = precedence(b.op);
      // The left operand is wrapped only when it binds more loosely than this operator. The right
      // operand is also wrapped at equal precedence, matching left-to-right reading. So
      // Subtract(1, Subtract(2, 3)) prints "1 - (2 - 3)", while Subtract(Subtract(1, 2), 3) prints
      // "1 - 2 - 3".
      append_operand(out, *b.lhs, binding(*b.lhs) < p);
      out += ' ';
      out += operator_text(b.op);
      out += ' ';
      append_operand(out, *b.rhs, binding(*b.rhs) <= p);
      return;
    }
    case Expression::Kind::For:
      append_for(out, *e.as<For>());
      return;
    case Expression::Kind::Parens:
      out += '(';
      append_expr(out, *e.as<Parens>()->inner);
      out += ')';
      return;
  }
}

}  // namespace

// Builds a fresh string holding the whole expression.
std::string to_hcl_text(const Expression& expr) {
  std::string out;
  append_expr(out, expr);
  return out;
}

// Appends after whatever out already holds without clearing it, so a caller can prefix its own
// text.
void append_hcl_text(std::string& out, const Expression& expr) { append_expr(out, expr); }

}  // namespace ovrin::hcl
