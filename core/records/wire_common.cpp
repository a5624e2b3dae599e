/*
 * Implements the shared wire helpers: trimming trailing slashes and version suffixes from base
 * URLs, lenient reading of tool-argument text with a logged fallback object, and the temperature
 * member of request bodies.
 */
#include "core/records/wire_common.hpp"

#include <cmath>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalize_llm_base_url(std::string_view url) {
  constexpr std::string_view kVersion = "/v1";
  std::string_view s = trim_slashes(url);
  while (s.ends_with(kVersion)) s.remove_suffix(kVersion.size());
  return std::string(trim_slashes(s));
}

json::Value parse_tool_arguments(std::string_view tool_name, std::string_view arguments) {
  // Blank means empty after text::trim, which the tests show also drops Unicode white space such
  // as U+3000.
  if (text::trim(arguments).empty()) return json::Value::object();
  auto parsed = json::from_str<json::Value>(arguments);
  if (parsed) return std::move(parsed).value();
  std::string reason = parsed.error().to_string();
  OVRIN_WARN("ovrin_code_core::llm::openai",
             "Failed to parse tool arguments JSON for tool '{}': {}", tool_name, reason);
  return json::Value::object(
      {{"__parse_error",
        fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, arguments)}});
}

json::Value temperature_value(float temperature) {
  // NaN and the infinities have no JSON number form, so they become null.
  if (!std::isfinite(temperature)) return nullptr;
  return static_cast<double>(temperature);
}

}  // namespace ovrin::code
