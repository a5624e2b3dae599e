// Builders for the debug texts of records ("Some(\"x\")", "[\"a\", \"b\"]", ...), shared so that
// every record shows secrets, lists and URLs the same way. Stateless; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::code::debug_text {

// A text in double quotes with escapes.
void quoted(std::string& out, std::string_view s);

// "None", or "Some(" followed by what `show` appends and ")".
template <class T, class Show>
void optional_field(std::string& out, const std::optional<T>& v, Show&& show) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  show(*v);
  out += ')';
}

void optional_text(std::string& out, const std::optional<std::string>& s);
// A secret is never shown: "Some([REDACTED])" or "None".
void secret(std::string& out, const std::optional<std::string>& s);
void texts(std::string& out, const std::vector<std::string>& list);
// The names of a map with every value hidden.
void redacted_map(std::string& out, const std::map<std::string, std::string>& map);
inline const char* boolean(bool b) { return b ? "true" : "false"; }

// A URL without its user information and with every query value replaced by the redaction mark.
std::string redact_url_for_debug(std::string_view url);

}  // namespace ovrin::code::debug_text
