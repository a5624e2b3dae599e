#include "core/default_parser/html_text.hpp"

namespace ovrin::code {

// No renderer is linked yet: every rendering fails, and callers fall back as they do for a
// rendering failure.
std::optional<std::string> render_html_text(std::string_view) { return std::nullopt; }

}  // namespace ovrin::code
