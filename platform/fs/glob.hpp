// GlobPattern: a compiled glob for matching path texts. '?' is one character (never '/'),
// '*' any run within one component, "**" as a whole component this directory and every one
// below, "[a-z]" / "[!a-z]" one character from / outside a set. Matching is case-sensitive,
// on UTF-8 characters, and wildcards match a leading '.'. Immutable; share freely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/fs/glob_error.hpp"
#include "platform/fs/glob_program.hpp"

namespace ovrin::fs {

struct GlobOptions {
  // "{a,b}" alternatives (nesting allowed). Off by default: braces are literal characters.
  bool braces = false;
};

class GlobPattern {
 public:
  // At most this many patterns may come out of the braces of one text.
  static constexpr std::size_t kMaxAlternatives = 1024;

  static Result<GlobPattern, GlobError> compile(std::string_view text, GlobOptions options = {});

  // True when the whole of `path` matches. Components are compared one by one, so "a//b"
  // is "a/b"; an absolute pattern only matches absolute paths. A trailing '/' of the pattern
  // (directories only) is not checked here, as a text does not say what it names.
  bool matches(std::string_view path) const;

  const std::string& text() const { return text_; }

  // The compiled alternatives: one, unless braces were expanded.
  const std::vector<detail::Program>& programs() const { return programs_; }

 private:
  std::string text_;
  std::vector<detail::Program> programs_;
};

}  // namespace ovrin::fs
