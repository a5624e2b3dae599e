/*
 * Turns the text of a .gitignore-style file into an ordered list of rules and tests relative paths
 * against them. parse handles each line's CR, comments, trailing spaces, '!' prefix, trailing and
 * leading '/', then compiles the rest in gitignore syntax and drops lines that fail. match scans
 * rules from last to first, so the last matching rule decides.
 */
#include "platform/fs/ignore.hpp"

#include <utility>

namespace ovrin::fs {
namespace {

// Trailing spaces go unless escaped with a backslash; a backslash escapes only when it is not
// itself escaped.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t slashes = 0;
    while (slashes < end - 1 && line[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

IgnoreMatcher IgnoreMatcher::parse(std::string_view text) {
  IgnoreMatcher m;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line with no newline consumes the rest; otherwise nl + 1 also skips the '\n'.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The comment test runs on the raw line, so "\#x" is a pattern, and its backslash is left for
    // the compiled program to treat as an escape.
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_spaces(line);
    Rule rule;
    if (!line.empty() && line[0] == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    const bool leading_slash = !line.empty() && line[0] == '/';
    if (leading_slash) line.remove_prefix(1);
    // Lines reduced to nothing, such as "/", "!" or spaces only, yield no rule.
    if (line.empty()) continue;
    rule.base_name = !leading_slash && line.find('/') == std::string_view::npos;
    auto program = detail::compile_program(line, detail::Syntax::kGitignore);
    // A line that does not compile, such as "[oops", is dropped while later lines still count.
    if (!program) continue;
    rule.program = std::move(*program);
    m.rules_.push_back(std::move(rule));
  }
  return m;
}

IgnoreMatch IgnoreMatcher::match(std::string_view path, bool is_dir) const {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (rules_.empty() || path.empty()) return IgnoreMatch::kNone;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    // Negated rules are skipped too, so "!build/" says nothing about a file named build.
    if (r.dir_only && !is_dir) continue;
    const auto& segs = r.program.segments;
    bool hit;
    if (r.base_name && segs.size() == 1) {
      hit = segs[0].matches(name);
    } else if (r.base_name) {
      hit = detail::match_components(segs, name);  // e.g. "**" alone
    } else {
      hit = detail::match_components(segs, path);
    }
    if (hit) return r.negated ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
  }
  return IgnoreMatch::kNone;
}

}  // namespace ovrin::fs
