// Rendering parsed HTML as Markdown or as plain text; docs/HTML_RENDERING.md states the rules.
// Both are pure functions of the tree and never fail; the parse before them may refuse a page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/html/document.hpp"

namespace ovrin::html {

// Line widths of the plain-text rendering: fetched web pages and parsed documents.
inline constexpr std::size_t kWebTextWidth = 120;
inline constexpr std::size_t kDocumentTextWidth = 80;

// ATX headings, "-" bullets, fenced code, [text](href) links; script, style, template and the
// head are left out. Not wrapped.
std::string to_markdown(const Document& doc);

// Plain text wrapped at `width` columns (code points): *em*, **strong**, `code`, *term*.
std::string to_text(const Document& doc, std::size_t width);

// parse() followed by the renderer.
Result<std::string, ParseError> html_to_markdown(std::string_view html);
Result<std::string, ParseError> html_to_text(std::string_view html, std::size_t width);

}  // namespace ovrin::html
