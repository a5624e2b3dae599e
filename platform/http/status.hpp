// Standard reason phrases of HTTP status codes. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovrin::http {

// The standard reason phrase of `status` ("Too Many Requests" for 429), or nothing.
std::optional<std::string_view> status_reason_phrase(uint16_t status);

}  // namespace ovrin::http
