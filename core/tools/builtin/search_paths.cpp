/*
 * Path helpers for the search tools that compare paths component by component. next_component
 * splits a '/'-separated text and skips empty and "." parts. relative_below uses it to match the
 * base's components against the start of a path and then trims separators from what is left.
 * glob_pattern_escapes builds a glob's literal prefix and compares its canonical form with the
 * canonical workspace using path_starts_with. It also scans the model's own pattern for a leading
 * separator or a "..".
 */
#include "core/tools/builtin/search_paths.hpp"

#include <string>
#include <system_error>

#include "core/tools/tool.hpp"

namespace ovrin::code {
namespace {

namespace stdfs = std::filesystem;

// The next component of `s` at or after `i` that is neither empty nor "."; `i` moves past it.
bool next_component(std::string_view s, std::size_t& i, std::string_view& out) {
  // With s = "a//./b", the components are "a" and then "b".
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    const std::size_t begin = i;
    while (i < s.size() && s[i] != '/') ++i;
    out = s.substr(begin, i - begin);
    if (!out.empty() && out != ".") return true;
  }
  return false;
}

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

stdfs::path canonical_or_normal(const stdfs::path& p) {
  std::error_code ec;
  // This resolves links along the part of the path that exists. If that fails, a lexical
  // normalization still folds "..", but without following links.
  stdfs::path c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::optional<std::string_view> relative_below(std::string_view path, std::string_view base) {
  const bool path_absolute = !path.empty() && path.front() == '/';
  const bool base_absolute = !base.empty() && base.front() == '/';
  // An absolute path is never below a relative base, and a relative path is never below an
  // absolute one.
  if (path_absolute != base_absolute) return std::nullopt;
  std::size_t i = 0, j = 0;
  std::string_view pc, bc;
  // A base of "/" has no components, so every absolute path is below it.
  while (next_component(base, j, bc)) {
    if (!next_component(path, i, pc) || pc != bc) return std::nullopt;
  }
  // Leading separators and "./" are removed. "/ws/./src//a.rs" below "/ws" leaves "src//a.rs",
  // with the inner double slash kept.
  std::string_view rest = path.substr(i);
  for (;;) {
    if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    } else if (rest == "." || rest.starts_with("./")) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  // Trailing "/" and "/." are removed, so "/ws/a/." gives "a", and a rest of "." becomes "".
  for (;;) {
    if (!rest.empty() && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest == "." || rest.ends_with("/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  return rest;
}

bool glob_pattern_escapes(const stdfs::path& workspace, std::string_view base,
                          std::string_view pattern, std::string_view full_pattern) {
  // What a wildcard matched may be a link to anywhere; ".." after it climbs from there.
  std::string prefix;
  if (!full_pattern.empty() && full_pattern.front() == '/') prefix.push_back('/');
  bool wild = false;
  std::size_t i = 0;
  std::string_view c;
  // Components before the first wildcard build the literal prefix. A ".." after a wildcard escapes
  // at once, because what the wildcard matched may be a link to anywhere.
  while (next_component(full_pattern, i, c)) {
    if (has_wildcard(c)) {
      wild = true;
    } else if (wild && c == "..") {
      return true;
    }
    if (!wild) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(c);
    }
  }
  // An empty prefix stands for the current directory.
  const stdfs::path literal = prefix.empty() ? stdfs::path(".") : stdfs::path(prefix);
  const stdfs::path ws = canonical_or_normal(workspace);
  if (path_starts_with(canonical_or_normal(literal), ws)) return false;

  // A leading '/' or '\\' makes the pattern absolute. Backslashes count as separators, so
  // "..\\..\\*" climbs.
  bool climbs = !pattern.empty() && (pattern.front() == '/' || pattern.front() == '\\');
  std::string own(pattern);
  for (char& ch : own) {
    if (ch == '\\') ch = '/';
  }
  std::size_t k = 0;
  while (!climbs && next_component(own, k, c)) climbs = c == "..";
  // Such a pattern stays below its base: a base outside is the caller's path check.
  if (!climbs && !path_starts_with(canonical_or_normal(stdfs::path(base)), ws)) return false;
  return true;
}

}  // namespace ovrin::code
