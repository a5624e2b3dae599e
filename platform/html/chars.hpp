// Character classes shared by the parser, selectors and rendering.
#pragma once

namespace ovrin::html {

// HTML whitespace: space, tab, line feed, carriage return and form feed.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace ovrin::html
