// The text of a response body: decoded by the charset its Content-Type names, UTF-8 when it
// names none or one we do not know. A byte-order mark at the start wins over the header and is
// dropped. Undecodable bytes become U+FFFD. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::http {

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string_view charset_of(std::string_view content_type);

// `content_type` is the header's value, if the response had one.
std::string decode_body_text(std::optional<std::string_view> content_type, std::string body);

}  // namespace ovrin::http
