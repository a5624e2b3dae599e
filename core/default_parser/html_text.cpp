/*
 * Renders HTML to plain text at kHtmlRenderWidth columns, and turns any renderer error into an
 * absent result.
 */
#include "core/default_parser/html_text.hpp"

#include "platform/html/render.hpp"

namespace ovrin::code {

std::optional<std::string> render_html_text(std::string_view html) {
  Result<std::string, html::ParseError> text = html::html_to_text(html, kHtmlRenderWidth);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace ovrin::code
