/*
 * Compiles a glob that may contain brace groups into one matcher program per alternative.
 * BraceExpander expands "{...}" groups recursively into every combination of text, and compile
 * builds each one with detail::compile_program. Each Alternative keeps each byte's index in the
 * original text, so a compile error can be reported at a position in the pattern as written.
 * matches accepts a path when any program matches it.
 */
#include "platform/fs/glob.hpp"

#include <cstdint>
#include <utility>

namespace ovrin::fs {
namespace {

// An expanded alternative and, for each of its bytes, the position it came from.
struct Alternative {
  std::string text;
  std::vector<std::uint32_t> from;
};

// Index past the ']' that closes the bracket expression opening at text[i], or i + 1 when it
// is unclosed (the compiler then reports it). Commas and braces inside it are members.
std::size_t set_end(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '!') ++j;
  if (j < text.size()) ++j;  // the first member may be ']'
  while (j < text.size() && text[j] != ']') ++j;
  // For example, in "[]a]" the ']' right after '[' is a member and the set ends at the second ']'.
  // An unclosed '[' passes on as one literal byte.
  return j < text.size() ? j + 1 : i + 1;
}

class BraceExpander {
 public:
  explicit BraceExpander(std::string_view text) : text_(text) {}

  // A sequence up to the end, or up to ',' / '}' inside a group.
  Result<std::vector<Alternative>, GlobError> sequence(std::size_t& i, int depth) {
    // acc starts with one empty alternative, so text before any group has something to append to.
    std::vector<Alternative> acc(1);
    while (i < text_.size()) {
      const char c = text_[i];
      // Inside a group, a ',' or '}' ends this alternative and is consumed by the caller's loop;
      // at the top level, a '}' has no '{' and is an error.
      if (depth > 0 && (c == ',' || c == '}')) break;
      if (c == '}') return unexpected(GlobError{GlobErrorKind::kUnmatchedBrace, i});
      if (c == '{') {
        const std::size_t open = i++;
        std::vector<Alternative> group;
        for (;;) {
          auto part = sequence(i, depth + 1);
          if (!part) return part;
          for (auto& a : *part) group.push_back(std::move(a));
          // The group is bounded as it grows, before the product is even considered.
          if (group.size() > GlobPattern::kMaxAlternatives) {
            return unexpected(GlobError{GlobErrorKind::kTooManyAlternatives, open});
          }
          if (i >= text_.size()) return unexpected(GlobError{GlobErrorKind::kUnclosedBrace, open});
          if (text_[i++] == '}') break;
        }
        // The product is bounded before it is built, since it holds acc.size() times group.size()
        // alternatives.
        if (acc.size() * group.size() > GlobPattern::kMaxAlternatives) {
          return unexpected(GlobError{GlobErrorKind::kTooManyAlternatives, open});
        }
        std::vector<Alternative> product;
        product.reserve(acc.size() * group.size());
        for (const auto& head : acc) {
          // For example, in "{a,b}c", acc [""] times group ["a","b"] gives ["a","b"]. Then 'c' is
          // appended to both, so "ac" has from [1,5] and "bc" has from [3,5].
          for (const auto& tail : group) {
            Alternative a = head;
            a.text += tail.text;
            a.from.insert(a.from.end(), tail.from.begin(), tail.from.end());
            product.push_back(std::move(a));
          }
        }
        acc = std::move(product);
      } else {
        // A bracket expression is copied whole, so a ',' or brace inside it is not taken as group
        // syntax.
        const std::size_t end = c == '[' ? set_end(text_, i) : i + 1;
        for (auto& a : acc) {
          a.text.append(text_.substr(i, end - i));
          for (std::size_t k = i; k < end; ++k) a.from.push_back(static_cast<std::uint32_t>(k));
        }
        i = end;
      }
    }
    return acc;
  }

 private:
  std::string_view text_;
};

}  // namespace

Result<GlobPattern, GlobError> GlobPattern::compile(std::string_view text, GlobOptions options) {
  GlobPattern g;
  g.text_ = std::string(text);
  // With braces off, the whole text is one program, and its error positions already refer to the
  // text.
  if (!options.braces) {
    auto p = detail::compile_program(text, detail::Syntax::kGlob);
    if (!p) return unexpected(p.error());
    g.programs_.push_back(std::move(*p));
    return g;
  }
  std::size_t i = 0;
  auto alternatives = BraceExpander(text).sequence(i, 0);
  if (!alternatives) return unexpected(alternatives.error());
  for (const auto& a : *alternatives) {
    auto p = detail::compile_program(a.text, detail::Syntax::kGlob);
    if (!p) {
      GlobError e = p.error();
      // An error position past the alternative's bytes maps to the end of the original text.
      e.pos = e.pos < a.from.size() ? a.from[e.pos] : text.size();
      return unexpected(e);
    }
    g.programs_.push_back(std::move(*p));
  }
  return g;
}

bool GlobPattern::matches(std::string_view path) const {
  for (const auto& p : programs_) {
    if (p.matches_path(path)) return true;
  }
  return false;
}

}  // namespace ovrin::fs
