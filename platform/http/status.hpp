// The standard reason phrases of HTTP status codes. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::http {

// The standard reason phrase ("Not Found"), or nothing for a code without one.
std::optional<std::string_view> status_reason_phrase(std::uint16_t status);
// "429 Too Many Requests"; "529 <unknown status code>".
std::string status_display(std::uint16_t status);

}  // namespace ovrin::http
