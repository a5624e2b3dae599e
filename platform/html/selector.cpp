/*
 * Compiles a small CSS selector grammar and matches it against the parsed tree. SelectorParser
 * reads the text once with a single offset and produces one vector of compounds per comma
 * alternative. The first fault stops it with a message naming that offset. Matching tests the last
 * compound against the element itself, then climbs parent links for each earlier compound.
 * select_all, select_first and element_text share one explicit-stack preorder walk that visits
 * only nodes strictly below its starting node.
 */
#include "platform/html/selector.hpp"

#include <utility>

#include "platform/html/chars.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::html {

namespace {

// Bytes from 0x80 up count as identifier characters, so UTF-8 encoded names pass through whole
// without being decoded.
bool is_ident_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || u >= 0x80;
}

// Only ASCII letters are folded. Tag and attribute names go through here; class names and
// attribute values keep their case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view s) : s_(s) {}

  // After a compound, only the end, a comma, or white space followed by another compound may come.
  // So "a > b" fails at the '>' (offset 2), when parsing the next compound finds nothing to read.
  Result<std::vector<Selector::Complex>, std::string> list() {
    std::vector<Selector::Complex> alts;
    while (true) {
      skip_space();
      Selector::Complex complex;
      while (true) {
        Selector::Compound compound;
        OVRIN_TRY(parse_compound(compound));
        complex.push_back(std::move(compound));
        bool spaced = skip_space();
        if (at_end() || peek() == ',') break;
        // A compound followed directly by another character fails here; for example, "a:hover"
        // fails at offset 1.
        if (!spaced) return unexpected(fault());
      }
      alts.push_back(std::move(complex));
      if (at_end()) return alts;
      // Skips the comma. A trailing comma then fails in parse_compound at the end of the text:
      // "a," reports offset 2.
      ++i_;  // ','
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Returns whether anything was skipped, because list() needs to know that a separator was
  // present between compounds.
  bool skip_space() {
    std::size_t start = i_;
    while (!at_end() && is_space(peek())) ++i_;
    return i_ != start;
  }

  std::string fault() const {
    if (at_end()) return "unexpected end of selector at offset " + std::to_string(i_);
    return "unexpected '" + std::string(1, peek()) + "' at offset " + std::to_string(i_);
  }

  std::string_view ident() {
    std::size_t start = i_;
    while (!at_end() && is_ident_char(peek())) ++i_;
    return s_.substr(start, i_ - start);
  }

  // A compound is an optional tag name followed by any run of ".class" and "[...]" parts. It must
  // consume at least one character, so "#id" fails at offset 0 and an empty selector fails at its
  // end.
  Result<void, std::string> parse_compound(Selector::Compound& out) {
    std::size_t start = i_;
    out.tag = ascii_lower(ident());
    while (!at_end()) {
      if (peek() == '.') {
        ++i_;
        std::string_view cls = ident();
        if (cls.empty()) return unexpected(fault());
        out.classes.emplace_back(cls);
      } else if (peek() == '[') {
        ++i_;
        Selector::AttrTest test;
        OVRIN_TRY(parse_attr(test));
        out.attrs.push_back(std::move(test));
      } else {
        break;
      }
    }
    if (i_ == start) return unexpected(fault());
    return {};
  }

  // Called just past '['. The name must be followed by "=" or "^=", so "a[href]" fails at the ']'
  // (offset 6) and "a[href~=x]" fails at the '~'.
  Result<void, std::string> parse_attr(Selector::AttrTest& out) {
    skip_space();
    std::string_view name = ident();
    if (name.empty()) return unexpected(fault());
    out.name = ascii_lower(name);
    skip_space();
    if (!at_end() && peek() == '=') {
      out.op = Selector::AttrTest::Op::kEquals;
      ++i_;
    } else if (s_.substr(i_, 2) == "^=") {
      out.op = Selector::AttrTest::Op::kPrefix;
      i_ += 2;
    } else {
      return unexpected(fault());
    }
    skip_space();
    if (at_end()) return unexpected(fault());
    // A quoted value runs to the next identical quote, with no escapes. The offset reported for an
    // unterminated string is that of the opening quote.
    if (peek() == '"' || peek() == '\'') {
      char quote = peek();
      std::size_t end = s_.find(quote, i_ + 1);
      if (end == std::string_view::npos) {
        return unexpected("unterminated string at offset " + std::to_string(i_));
      }
      out.value = std::string(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
    } else {
      std::string_view v = ident();
      if (v.empty()) return unexpected(fault());
      out.value = std::string(v);
    }
    skip_space();
    if (at_end() || peek() != ']') return unexpected(fault());
    ++i_;
    return {};
  }

  // Only a view of the text is held. Every piece the parser keeps is copied into a std::string, so
  // compiled selectors do not refer back to it.
  std::string_view s_;
  std::size_t i_ = 0;
};

// All class and attribute tests must hold. A missing attribute fails either operator, and equality
// compares the value exactly, case included.
bool compound_matches(const Selector::Compound& c, Node n) {
  if (!n.is_element()) return false;
  if (!c.tag.empty() && !n.tag_is(c.tag)) return false;
  for (const std::string& cls : c.classes) {
    if (!n.has_class(cls)) return false;
  }
  for (const Selector::AttrTest& a : c.attrs) {
    std::optional<std::string_view> v = n.attribute(a.name);
    if (!v) return false;
    switch (a.op) {
      case Selector::AttrTest::Op::kEquals:
        if (*v != a.value) return false;
        break;
      case Selector::AttrTest::Op::kPrefix:
        // An empty prefix matches nothing, as in CSS.
        if (a.value.empty() || !v->starts_with(a.value)) return false;
        break;
    }
  }
  return true;
}

// With descendant combinators only, taking the nearest matching ancestor for each compound
// never loses a match, so no backtracking is needed.
bool complex_matches(const Selector::Complex& parts, Node n) {
  // For ".result div a" on a2: "a" matches a2 itself, "div" is found at the inner div, and
  // ".result" at the outer div above it. Climbing uses parent links with no bound, so ancestors
  // above a search scope count too.
  if (!compound_matches(parts.back(), n)) return false;
  Node at = n.parent();
  for (std::size_t k = parts.size() - 1; k-- > 0;) {
    while (at && !compound_matches(parts[k], at)) at = at.parent();
    if (!at) return false;
    at = at.parent();
  }
  return true;
}

// Preorder walk below `scope` without recursion; `visit` returns false to stop.
template <class F>
void walk_below(Node scope, F&& visit) {
  std::vector<std::pair<Node, std::size_t>> stack;
  // A scope without children pushes nothing, so the visitor is never called.
  if (scope.child_count() > 0) stack.emplace_back(scope, 0);
  while (!stack.empty()) {
    // The child index is advanced before a child is pushed, since the push may reallocate the
    // stack and leave this binding dangling.
    auto& [parent, next] = stack.back();
    if (next == parent.child_count()) {
      stack.pop_back();
      continue;
    }
    Node c = parent.child(next++);
    if (!visit(c)) return;
    if (c.child_count() > 0) stack.emplace_back(c, 0);
  }
}

}  // namespace

// The parser's message is passed through unchanged as the compile error.
Result<Selector, std::string> Selector::compile(std::string_view text) {
  SelectorParser p(text);
  auto alts = p.list();
  if (!alts) return unexpected(std::move(alts).error());
  return Selector(std::move(alts).value());
}

// True when any comma alternative matches. The order of the alternatives affects neither the
// result nor the order of select_all's output.
bool Selector::matches(Node element) const {
  for (const Complex& c : alts_) {
    if (complex_matches(c, element)) return true;
  }
  return false;
}

std::vector<Node> Selector::select_all(Node scope) const {
  std::vector<Node> out;
  // Results come in walk order, that is document order, whichever alternative matched each node.
  walk_below(scope, [&](Node n) {
    if (matches(n)) out.push_back(n);
    return true;
  });
  return out;
}

Node Selector::select_first(Node scope) const {
  Node found;
  // Returning false ends the walk at the first match; found stays a null node when nothing
  // matches.
  walk_below(scope, [&](Node n) {
    if (!matches(n)) return true;
    found = n;
    return false;
  });
  return found;
}

std::string element_text(Node element) {
  std::string out;
  // A text node passed in contributes its own text, because the walk below visits only its
  // descendants.
  if (element.is_text()) out = element.text();
  walk_below(element, [&](Node n) {
    if (n.is_text()) out += n.text();
    return true;
  });
  return std::string(text::trim(out));
}

}  // namespace ovrin::html
