// IgnoreMatcher: the rules of one ignore file (.gitignore syntax), compiled once and matched
// without regex: comments, "\#" / "\!" escapes, trailing spaces, "!" negation (the last
// matching rule wins), anchoring by a leading or inner '/', directory-only rules with a
// trailing '/', and "**/", "/**", "/**/". Immutable after parsing; share freely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/glob_program.hpp"

namespace ovrin::fs {

enum class IgnoreMatch {
  kNone,       // no rule says anything about the path
  kIgnore,     // the last matching rule excludes it
  kWhitelist,  // the last matching rule is a negation ("!rule") that re-includes it
};

class IgnoreMatcher {
 public:
  // Lines that are not valid patterns (an unclosed '[', a trailing backslash) are dropped,
  // as git drops them.
  static IgnoreMatcher parse(std::string_view text);

  // `path` is relative to the directory of the ignore file ("src/main.rs"). Only the path
  // itself is tested: that an excluded directory hides everything below it is the walker's
  // doing, as it never enters such a directory.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    detail::Program program;
    bool negated = false;
    bool dir_only = false;
    bool base_name = false;  // no '/' except a trailing one: tested against the last component
  };
  std::vector<Rule> rules_;
};

}  // namespace ovrin::fs
