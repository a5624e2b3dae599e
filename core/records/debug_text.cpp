/*
 * Appends the debug texts of record fields to a caller's string: quoted texts, None or Some(...)
 * optionals, lists and maps. Secrets and map values are replaced by the log module's redaction
 * mark. redact_url_for_debug instead returns a new string.
 */
#include "core/records/debug_text.hpp"

#include "platform/log/field.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::code::debug_text {

namespace {
constexpr std::string_view kRedacted = log::kRedactedText;
}  // namespace

void quoted(std::string& out, std::string_view s) { text::append_debug_quoted(out, s); }

void optional_text(std::string& out, const std::optional<std::string>& s) {
  optional_field(out, s, [&](const std::string& v) { quoted(out, v); });
}

void secret(std::string& out, const std::optional<std::string>& s) {
  optional_field(out, s, [&](const std::string&) { out.append(kRedacted); });
}

void texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    quoted(out, list[i]);
  }
  out += ']';
}

void redacted_map(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  for (const auto& entry : map) {
    if (!first) out += ", ";
    first = false;
    quoted(out, entry.first);
    out += ": ";
    out.append(kRedacted);
  }
  out += '}';
}

std::string redact_url_for_debug(std::string_view url) {
  std::string out;
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The host ends at the first /, ? or # after it, or at the end of the text.
  const size_t path = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host = url.substr(authority, path - authority);
  out.append(url.substr(0, authority));
  const size_t at = host.rfind('@');
  if (at == std::string_view::npos) {
    out.append(host);
  } else {
    out.append(kRedacted);
    out.append(host.substr(at));
  }
  std::string_view rest = url.substr(path);
  const size_t query = rest.find('?');
  out.append(rest.substr(0, query));
  if (query == std::string_view::npos) return out;
  const size_t fragment = rest.find('#', query);
  std::string_view params =
      rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                : fragment - query - 1);
  out += '?';
  for (bool first = true;; first = false) {
    const size_t amp = params.find('&');
    const std::string_view pair = params.substr(0, amp);
    if (!first) out += '&';
    const size_t eq = pair.find('=');
    out.append(pair.substr(0, eq));
    if (eq != std::string_view::npos) {
      out += '=';
      out.append(kRedacted);
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
  return out;
}

}  // namespace ovrin::code::debug_text
