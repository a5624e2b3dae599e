// The HCL native-syntax reader: one document text in, its body out, or the first syntax error
// with its line and column. Sans-io and stateless between calls; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/hcl/body.hpp"

namespace ovrin::hcl {

// Expressions nest at most this many levels (a literal is level 0, `[1]` level 1, `a.b.c`
// level 2), and blocks at most this many blocks deep.
inline constexpr int kMaxDepth = 256;

struct ParseError {
  std::string message;
  size_t line = 0;    // from 1
  size_t column = 0;  // in characters, from 1

  // "<message> at line L column C".
  std::string to_string() const;

  bool operator==(const ParseError&) const = default;
};

Result<Body, ParseError> parse(std::string_view text);

}  // namespace ovrin::hcl
