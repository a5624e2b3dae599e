// HTML to plain text for the fallbacks of the markup, mail and e-book routes: the renderer's
// plain configuration at a width of 80 columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::code {

inline constexpr size_t kHtmlRenderWidth = 80;  // the renderer's document width

// The rendered text; absent when the HTML cannot be rendered.
std::optional<std::string> render_html_text(std::string_view html);

}  // namespace ovrin::code
