/*
 * Parses HCL configuration text into a Body of attributes and blocks by recursive descent, moving
 * one cursor p_ over the lexed text. Items in a body end at a newline. Expressions are read in
 * layers: conditional, binary by precedence climbing, unary, postfix traversals, then primary
 * terms. A failure is recorded once through fail_at, failed_ stays set, and false propagates up.
 * Each built Node records the height of its tree, capped by nest, while level_ and block_level_
 * cap recursion. The newlines_ flag decides whether skip_space passes line breaks: off inside
 * brackets, parentheses and calls, on inside objects, where a newline can end an item.
 */
#include "platform/hcl/reader.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace ovrin::hcl::detail {

Result<Body, ParseError> Reader::run() {
  // Encoding is checked before any parsing, so no parser step sees malformed UTF-8.
  if (size_t bad = lex_.first_invalid_utf8(); bad != Lexical::npos) {
    fail_at(bad, "invalid UTF-8 in the text");
    return unexpected(std::move(error_));
  }
  Body body;
  // failed_ is also tested because skip_space reports an unterminated comment without returning
  // false, so parse_body can succeed while an error is recorded.
  if (!parse_body(body, nullptr) || failed_) return unexpected(std::move(error_));
  return body;
}

void Reader::skip_space() {
  const std::string_view s = lex_.text();
  while (p_ < s.size()) {
    char c = s[p_];
    if (c == ' ' || c == '\t') {
      ++p_;
    } else if (size_t n = newlines_ ? 0 : lex_.newline_len(p_)) {
      p_ += n;
    } else if (c == '#' || (c == '/' && peek(1) == '/')) {
      while (p_ < s.size() && !at_newline()) ++p_;
    } else if (c == '/' && peek(1) == '*') {
      // A block comment may span lines and is skipped whatever newlines_ holds.
      size_t end = s.find("*/", p_ + 2);
      if (end == std::string_view::npos) {
        fail_here("unterminated comment: expected \"*/\"");
        // Jumping to the end makes every caller see end of input and stop.
        p_ = s.size();
        return;
      }
      p_ = end + 2;
    } else {
      return;
    }
  }
}

// Only the first failure is kept, since later ones often follow from it. Returning false lets
// callers write return fail_at(...).
bool Reader::fail_at(size_t offset, std::string message) {
  if (!failed_) {
    failed_ = true;
    Position pos = lex_.position_at(offset);
    error_ = ParseError{std::move(message), pos.line, pos.column};
  }
  return false;
}

// At end of input the error points at the opening bracket, for example "[1, 2" reports the
// unclosed '[' at its own position. Otherwise it names what was expected at the cursor. Callers
// pass an empty what only when they already know input has ended.
bool Reader::fail_unclosed(size_t open, std::string_view what, char close) {
  if (at_end()) {
    return fail_at(open, "unclosed '" + std::string(1, lex_.text()[open]) + "': expected '" +
                             std::string(1, close) + "' before the end of input");
  }
  return fail_here("expected " + std::string(what) + ", found " + found());
}

// Leaves have depth 0 and each wrapping node is one deeper than its deepest child. In "a.b.c" the
// variable is 0, ".b" is 1 and ".c" is 2.
bool Reader::nest(Node& out, size_t at, int child_depth) {
  out.depth = child_depth + 1;
  if (out.depth > kMaxDepth) return fail_at(at, std::string(kExpressionTooDeep));
  return true;
}

// ---- bodies ----

bool Reader::parse_body(Body& out, const OpenBlock* open) {
  // Called with nullptr for the document and with the open block otherwise. That choice decides
  // whether end of input or '}' ends the body.
  for (;;) {
    skip_space_and_newlines();
    if (failed_) return false;
    if (at_end()) {
      // An unterminated block is reported at the start of its type name, not at the end of input.
      if (!open) return true;
      return fail_at(open->at, "unterminated block " + quoted(open->name) +
                                   ": expected '}' before the end of input");
    }
    if (peek() == '}') {
      // The closing '}' is consumed here, and parse_item then stores the finished block.
      if (!open) return fail_here("unexpected '}' outside any block");
      ++p_;
      return true;
    }
    bool was_block = false;
    if (!parse_item(out, was_block)) return false;
    skip_space();
    // A '}' on the same line also closes a block, so "b { x = 1 }" parses, and the next loop pass
    // consumes the brace.
    if (at_end() || at_newline() || (open && peek() == '}')) continue;
    return fail_here(std::string("expected a newline after the ") +
                     (was_block ? "block" : "attribute") + ", found " + found());
  }
}

bool Reader::parse_item(Body& out, bool& was_block) {
  const size_t start = p_;
  const size_t n = lex_.ident_len(p_);
  if (n == 0) return fail_here("expected an attribute name or a block type, found " + found());
  std::string_view name = slice(p_, p_ + n);
  p_ += n;
  const Position pos = lex_.position_at(start);
  skip_space();
  // "a == b" at body level is not an assignment, so it falls through to the block path and fails
  // there.
  if (peek() == '=' && peek(1) != '=') {
    ++p_;
    Node value;
    if (!parse_expression(value)) return false;
    out.items.emplace_back(Attribute{std::string(name), std::move(value.expr), pos});
    return true;
  }
  was_block = true;
  Block block{std::string(name), {}, {}, pos};
  // Labels may be quoted strings or bare identifiers, mixed in any order until '{'.
  while (peek() == '"' || lex_.ident_len(p_) > 0) {
    if (!parse_label(block.labels)) return false;
    skip_space();
  }
  if (peek() != '{') {
    if (block.labels.empty()) {
      return fail_here("expected '=' or '{' after " + quoted(name) + ", found " + found());
    }
    return fail_here("expected '{' after the labels of block " + quoted(name) + ", found " +
                     found());
  }
  // Block nesting has its own limit, checked before the '{' is consumed, so the error points at
  // the brace.
  if (block_level_ >= kMaxDepth) return fail_here(std::string(kBlocksTooDeep));
  ++p_;
  ++block_level_;
  const OpenBlock open{start, name};
  // The block is added to out only after its whole body has parsed, and open points at its start
  // for the unterminated-block error.
  const bool ok = parse_body(block.body, &open);
  --block_level_;
  if (!ok) return false;
  out.items.emplace_back(std::move(block));
  return true;
}

bool Reader::parse_label(std::vector<std::string>& labels) {
  const size_t at = p_;
  // The caller's loop has already seen an identifier here, so n is above zero.
  if (peek() != '"') {
    size_t n = lex_.ident_len(p_);
    labels.emplace_back(slice(p_, p_ + n));
    p_ += n;
    return true;
  }
  Node label;
  if (!parse_quoted(label)) return false;
  const String* s = label.expr.as<String>();
  // A quoted label with "${" or "%{" parses as something other than a String and is rejected at
  // its opening quote.
  if (!s) return fail_at(at, "a block label must be a plain string, without \"${\" or \"%{\"");
  labels.push_back(s->value);
  return true;
}

// ---- expressions ----

bool Reader::parse_expression(Node& out) {
  skip_space();
  // level_ counts active expression and unary recursion. This bounds stack use separately from
  // Node depth, which counts only built nodes.
  if (level_ > kMaxDepth) return fail_here(std::string(kExpressionTooDeep));
  ++level_;
  const bool ok = parse_conditional(out);
  --level_;
  return ok;
}

bool Reader::parse_conditional(Node& out) {
  if (!parse_binary(1, out)) return false;
  skip_space();
  if (peek() != '?') return true;
  const size_t at = p_;
  ++p_;
  // A line may break after '?' and after ':'. Each branch is a full expression, so "a ? b ? 1 : 2
  // : c ? 3 : 4" nests the inner conditionals in the branches.
  skip_space_and_newlines();
  Node if_true, if_false;
  if (!parse_expression(if_true)) return false;
  skip_space();
  if (peek() != ':') {
    return fail_here("expected ':' after the true result of the conditional, found " + found());
  }
  ++p_;
  skip_space_and_newlines();
  if (!parse_expression(if_false)) return false;
  const int depth = std::max({out.depth, if_true.depth, if_false.depth});
  out.expr = Expression{
      Conditional{std::move(out.expr), std::move(if_true.expr), std::move(if_false.expr)}};
  // A depth error is reported at the '?'.
  return nest(out, at, depth);
}

bool Reader::parse_binary(int min_precedence, Node& out) {
  if (!parse_unary(out)) return false;
  for (;;) {
    skip_space();
    const size_t at = p_;
    size_t len = 0;
    const std::optional<BinaryOp> op = lex_.binary_op_at(p_, len);
    // An operator below the floor is left for an outer call. For "1 - 2 - 3", the right operand of
    // the first '-' is read with a floor one higher, so it stops before the second '-'. The loop
    // then builds (1 - 2) - 3, reading left to right.
    if (!op || precedence(*op) < min_precedence) return true;
    p_ += len;
    // A line may break after an operator: the expression cannot end there.
    skip_space_and_newlines();
    Node rhs;
    // The raised floor lets only tighter operators join the right operand: in "1 + 2 * 3" it takes
    // "2 * 3".
    if (!parse_binary(precedence(*op) + 1, rhs)) return false;
    const int depth = std::max(out.depth, rhs.depth);
    out.expr = Expression{Binary{*op, std::move(out.expr), std::move(rhs.expr)}};
    if (!nest(out, at, depth)) return false;
  }
}

bool Reader::parse_unary(Node& out) {
  skip_space();
  const int c = peek();
  // Anything else starts a postfix expression.
  if (c != '-' && c != '!') return parse_postfix(out);
  const size_t at = p_;
  ++p_;
  skip_space();
  // Chained operators such as "!!!a" recurse here without passing through parse_expression, so the
  // level is checked again.
  if (level_ > kMaxDepth) return fail_at(at, std::string(kExpressionTooDeep));
  ++level_;
  // A minus right before a numeric literal is part of the number.
  const bool literal = c == '-' && is_digit(peek());
  // Because space was skipped after the sign, "- 5" also counts as a literal.
  const bool ok = literal ? parse_postfix(out) : parse_unary(out);
  --level_;
  if (!ok) return false;
  // Folding happens only when the postfix result is a bare literal. In "-5.x" or "-5[0]" the
  // traversal makes the depth nonzero, so the result is a Negate over the traversal. In "--5" the
  // outer minus sees another '-' and becomes a Unary over the literal -5.
  if (literal && out.depth == 0) {
    if (Number* n = std::get_if<Number>(&out.expr.node)) {
      negate(*n);
      return true;
    }
  }
  // Wrapping with nest counts the unary node in the tree's depth.
  const UnaryOp op = c == '-' ? UnaryOp::Negate : UnaryOp::Not;
  out.expr = Expression{Unary{op, std::move(out.expr)}};
  return nest(out, at, out.depth);
}

bool Reader::parse_postfix(Node& out) {
  if (!parse_primary(out)) return false;
  for (;;) {
    skip_space();
    const size_t at = p_;
    // A dot may start a splat, a legacy numeric index, an attribute name, or the "..." that ends
    // the traversal.
    if (peek() == '.') {
      if (peek(1) == '*') {
        p_ += 2;
        out.expr = Expression{Splat{std::move(out.expr), false}};
      } else if (is_digit(peek(1))) {
        ++p_;
        const size_t start = p_;
        while (is_digit(peek())) ++p_;
        // Only the digits are read, so "a.0.1" stops before the second dot and the loop reads ".1"
        // as a further index. Keys that do not fit uint64 are rejected.
        const NumberValue index = integer_value(slice(start, p_));
        if (!std::holds_alternative<uint64_t>(index)) {
          return fail_at(start, "invalid index " + quoted(slice(start, p_)) + ": too large");
        }
        Expression key{Number{index}};
        out.expr = Expression{Index{std::move(out.expr), std::move(key), true}};
      } else if (size_t n = lex_.ident_len(p_ + 1)) {
        std::string name(slice(p_ + 1, p_ + 1 + n));
        p_ += 1 + n;
        out.expr = Expression{GetAttr{std::move(out.expr), std::move(name)}};
      } else if (peek(1) == '.') {
        // The operator is left unconsumed for the enclosing caller.
        return true;  // `...` belongs to the enclosing call or for expression
      } else {
        ++p_;
        return fail_here("expected an attribute name after '.', found " + found());
      }
      if (!nest(out, at, out.depth)) return false;
    } else if (peek() == '[') {
      ++p_;
      // Inside the brackets a line break counts as plain space.
      NewlineMode nl(newlines_, false);
      skip_space();
      if (peek() == '*') {
        ++p_;
        skip_space();
        // Spaces are allowed between '*' and ']', but nothing else.
        if (peek() != ']') return fail_unclosed(at, "']' after \"[*\"", ']');
        ++p_;
        out.expr = Expression{Splat{std::move(out.expr), true}};
        if (!nest(out, at, out.depth)) return false;
      } else {
        Node key;
        if (!parse_expression(key)) return false;
        skip_space();
        if (peek() != ']') return fail_unclosed(at, "']' after the index", ']');
        ++p_;
        const int depth = std::max(out.depth, key.depth);
        out.expr = Expression{Index{std::move(out.expr), std::move(key.expr), false}};
        if (!nest(out, at, depth)) return false;
      }
    } else {
      return true;
    }
  }
}

bool Reader::parse_primary(Node& out) {
  skip_space();
  // A term starts with depth 0, which parse_unary relies on when folding a minus into a literal.
  out.depth = 0;
  const int c = peek();
  // The first character picks the kind of term, and identifiers come last so keywords and calls go
  // through parse_name.
  if (is_digit(c)) return parse_number(out);
  if (c == '"') return parse_quoted(out);
  if (c == '<' && peek(1) == '<') return parse_heredoc(out);
  if (c == '[') return parse_tuple(out);
  if (c == '{') return parse_object(out);
  if (c == '(') return parse_parens(out);
  if (lex_.ident_len(p_) > 0) return parse_name(out);
  return fail_here("expected an expression, found " + found());
}

bool Reader::parse_name(Node& out) {
  const size_t at = p_;
  const size_t n = lex_.ident_len(p_);
  std::string name(slice(p_, p_ + n));
  p_ += n;
  skip_space();
  std::vector<std::string> namespaces;
  // Spaces are allowed around "::", so "provider :: env ( \"X\" )" gives namespace "provider" and
  // name "env".
  while (looking_at("::")) {
    p_ += 2;
    skip_space();
    const size_t k = lex_.ident_len(p_);
    if (k == 0) return fail_here("expected a function name after \"::\", found " + found());
    namespaces.push_back(std::move(name));
    name = slice(p_, p_ + k);
    p_ += k;
    skip_space();
  }
  if (peek() == '(') return parse_call(out, at, std::move(namespaces), std::move(name));
  // A namespaced name is valid only as a function call.
  if (!namespaces.empty()) {
    return fail_here("expected '(' after the namespaced function name " + quoted(name) +
                     ", found " + found());
  }
  // true, false and null become literals only when no '(' follows them.
  if (name == "true" || name == "false") {
    out.expr = Expression{Bool{name == "true"}};
  } else if (name == "null") {
    out.expr = Expression{Null{}};
  } else {
    out.expr = Expression{Variable{std::move(name)}};
  }
  return true;
}

bool Reader::parse_call(Node& out, size_t at, std::vector<std::string> namespaces,
                        std::string name) {
  const size_t open = p_;
  ++p_;
  NewlineMode nl(newlines_, false);
  FunctionCall call{std::move(namespaces), std::move(name), {}, false};
  int depth = 0;
  for (;;) {
    skip_space();
    // A ')' straight after a comma is accepted, so "f(a,)" parses, and "f()" has no arguments.
    if (peek() == ')') break;
    if (at_end()) return fail_unclosed(open, "", ')');
    Node arg;
    if (!parse_expression(arg)) return false;
    depth = std::max(depth, arg.depth);
    call.args.push_back(std::move(arg.expr));
    skip_space();
    // "..." expands only the final argument and must be followed by ')'.
    if (looking_at("...")) {
      p_ += 3;
      call.expand_final = true;
      skip_space();
      if (peek() != ')') return fail_unclosed(open, "')' after the expanded argument", ')');
      break;
    }
    if (peek() == ',') {
      ++p_;
    } else if (peek() != ')') {
      return fail_unclosed(open, "',' or ')' after a function argument", ')');
    }
  }
  ++p_;
  out.expr = Expression{std::move(call)};
  // The call's depth is one more than its deepest argument, so "f()" has depth 1.
  return nest(out, at, depth);
}

bool Reader::parse_number(Node& out) {
  const size_t start = p_;
  bool is_float = false;
  while (is_digit(peek())) ++p_;
  // A fraction needs a digit after the dot. "5.x" therefore stays the integer 5, and the dot goes
  // on to parse_postfix.
  if (peek() == '.' && is_digit(peek(1))) {
    is_float = true;
    ++p_;
    while (is_digit(peek())) ++p_;
  }
  // Any exponent makes the number a float. The exponent needs digits after an optional sign, so
  // "1e" and "1e+" fail, with the error pointing at the number's start.
  if (peek() == 'e' || peek() == 'E') {
    const size_t sign = (peek(1) == '+' || peek(1) == '-') ? 1 : 0;
    if (!is_digit(peek(1 + sign))) {
      return fail_at(start, "invalid number " + quoted(lex_.word_at(start)) +
                                ": expected digits in the exponent");
    }
    is_float = true;
    p_ += 1 + sign;
    while (is_digit(peek())) ++p_;
  }
  // An identifier character stuck to the number makes it invalid, as in "12ab". A '-' never does,
  // so "1-2" goes on to the binary minus.
  if (peek() != '-' && lex_.ident_char(p_, false) > 0) {
    return fail_at(start, "invalid number " + quoted(lex_.word_at(start)));
  }
  const std::string_view digits = slice(start, p_);
  // The collected text covers exactly the scanned digits, fraction and exponent. A number with
  // neither a fraction nor an exponent is converted as an integer.
  out.expr = Expression{Number{is_float ? float_value(digits) : integer_value(digits)}};
  return true;
}

bool Reader::parse_parens(Node& out) {
  const size_t open = p_;
  ++p_;
  NewlineMode nl(newlines_, false);
  Node inner;
  if (!parse_expression(inner)) return false;
  skip_space();
  if (peek() != ')') return fail_unclosed(open, "')'", ')');
  ++p_;
  // The parentheses are kept as a node, so the printer reproduces them and reading back gives the
  // same tree.
  out.expr = Expression{Parens{std::move(inner.expr)}};
  return nest(out, open, inner.depth);
}

bool Reader::parse_tuple(Node& out) {
  const size_t open = p_;
  ++p_;
  NewlineMode nl(newlines_, false);
  skip_space();
  // Space after '[' is skipped before looking for "for", so "[ for x in xs : x]" is also a for
  // expression.
  if (at_for_expression()) return parse_for(out, open, ']');
  Tuple tuple;
  int depth = 0;
  for (;;) {
    skip_space();
    // A ']' right after a comma or the '[' ends the tuple, so "[1,2,]" and "[]" both parse.
    if (peek() == ']') break;
    if (at_end()) return fail_unclosed(open, "", ']');
    Node element;
    if (!parse_expression(element)) return false;
    depth = std::max(depth, element.depth);
    tuple.elements.push_back(std::move(element.expr));
    skip_space();
    if (peek() == ',') {
      ++p_;
    } else if (peek() != ']') {
      return fail_unclosed(open, "',' or ']' after a tuple element", ']');
    }
  }
  ++p_;
  out.expr = Expression{std::move(tuple)};
  return nest(out, open, depth);
}

bool Reader::parse_object(Node& out) {
  const size_t open = p_;
  ++p_;
  // Line breaks after '{' are skipped before looking for "for", so a for expression may start on
  // the next line.
  skip_space_and_newlines();
  if (at_for_expression()) {
    NewlineMode nl(newlines_, false);
    return parse_for(out, open, '}');
  }
  // Inside the object a line break is significant, so it can end an item instead of a comma.
  NewlineMode nl(newlines_, true);
  Object object;
  int depth = 0;
  for (;;) {
    skip_space_and_newlines();
    if (peek() == '}') break;
    if (at_end()) return fail_unclosed(open, "", '}');
    Node key, value;
    if (!parse_expression(key)) return false;
    skip_space();
    // Both '=' and ':' separate a key from its value; the printer always writes " = ".
    if (peek() != '=' && peek() != ':') {
      return fail_here("expected '=' or ':' after the object key, found " + found());
    }
    ++p_;
    if (!parse_expression(value)) return false;
    depth = std::max({depth, key.depth, value.depth});
    object.items.push_back(ObjectItem{std::move(key.expr), std::move(value.expr)});
    skip_space();
    // Items end at ',', at a line break or before '}', so "{a=1,\"b\":2}" gives two items.
    if (peek() == ',') {
      ++p_;
    } else if (!at_newline() && peek() != '}') {
      return fail_unclosed(open, "',', a newline or '}' after an object item", '}');
    }
  }
  ++p_;
  out.expr = Expression{std::move(object)};
  return nest(out, open, depth);
}

// `for` followed by a variable name opens a for expression; `[for]` or `{for = 1}` do not.
bool Reader::at_for_expression() {
  // The lookahead is needed because "[for]" or "{for = 1}" use for as an ordinary name.
  if (!at_keyword("for")) return false;
  const size_t save = p_;
  p_ += 3;
  skip_space();
  const bool yes = lex_.ident_len(p_) > 0;
  // Restoring p_ makes the check pure lookahead; parse_for_head consumes "for" again.
  p_ = save;
  return yes;
}

bool Reader::parse_for_head(std::string& key_var, std::string& value_var, Node& collection) {
  p_ += 3;  // "for"
  skip_space();
  size_t n = lex_.ident_len(p_);
  if (n == 0) return fail_here("expected a variable name after \"for\", found " + found());
  value_var = slice(p_, p_ + n);
  p_ += n;
  skip_space();
  // With two names the first becomes key_var. With one name only value_var is set and key_var
  // stays empty, which the printer then omits.
  if (peek() == ',') {
    ++p_;
    skip_space();
    n = lex_.ident_len(p_);
    if (n == 0) return fail_here("expected a variable name after ',', found " + found());
    key_var = std::move(value_var);
    value_var = slice(p_, p_ + n);
    p_ += n;
    skip_space();
  }
  if (!at_keyword("in"))
    return fail_here("expected \"in\" after the for variables, found " + found());
  p_ += 2;
  // The collection is read as a full expression; the caller then requires ':'.
  return parse_expression(collection);
}

bool Reader::parse_for(Node& out, size_t open, char close) {
  // The For fields start empty: key and condition are unset, grouping is false.
  For f{{}, {}, Expression{}, std::nullopt, Expression{}, false, std::nullopt};
  Node collection, first, value, condition;
  if (!parse_for_head(f.key_var, f.value_var, collection)) return false;
  skip_space();
  if (peek() != ':') return fail_here("expected ':' after the for collection, found " + found());
  ++p_;
  if (!parse_expression(first)) return false;
  skip_space();
  int depth = std::max(collection.depth, first.depth);
  f.collection = std::move(collection.expr);
  // An object for expression needs "key => value", optionally followed by "..." for grouping.
  if (close == '}') {
    if (!looking_at("=>")) {
      return fail_here("expected \"=>\" after the key of an object for expression, found " +
                       found());
    }
    p_ += 2;
    if (!parse_expression(value)) return false;
    skip_space();
    depth = std::max(depth, value.depth);
    f.key = std::move(first.expr);
    f.value = std::move(value.expr);
    if (looking_at("...")) {
      p_ += 3;
      f.grouping = true;
      skip_space();
    }
  } else {
    // A tuple for expression has no key, so "=>" is an error there.
    if (looking_at("=>")) {
      return fail_here("\"=>\" is only allowed in an object for expression ({for ...})");
    }
    f.value = std::move(first.expr);
  }
  // The optional condition comes after the value and any "...".
  if (at_keyword("if")) {
    p_ += 2;
    if (!parse_expression(condition)) return false;
    skip_space();
    depth = std::max(depth, condition.depth);
    f.condition = std::move(condition.expr);
  }
  // The closing character must match the opening one: ']' for a tuple, '}' for an object.
  if (peek() != close) {
    return fail_unclosed(open, std::string("'") + close + "' to end the for expression", close);
  }
  ++p_;
  out.expr = Expression{std::move(f)};
  // The for expression is one deeper than its deepest part among collection, key or value, and
  // condition.
  return nest(out, open, depth);
}

}  // namespace ovrin::hcl::detail
