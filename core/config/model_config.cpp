#include "core/config/model_config.hpp"

#include <string_view>

#include "platform/log/field.hpp"
#include "platform/text/float_display.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::code {
namespace {

constexpr std::string_view kRedacted = log::kRedactedText;

void quoted(std::string& out, std::string_view s) { text::append_debug_quoted(out, s); }

void optional_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  quoted(out, *s);
  out += ')';
}

void secret(std::string& out, const std::optional<std::string>& s) {
  out += s ? "Some([REDACTED])" : "None";
}

void optional_url(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  quoted(out, redact_url_for_debug(*s));
  out += ')';
}

void texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    quoted(out, list[i]);
  }
  out += ']';
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string redact_url_for_debug(std::string_view url) {
  std::string out;
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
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

std::string debug_string(const ModelConfig& m) {
  std::string out = "ModelConfig { id: ";
  quoted(out, m.id);
  out += ", name: ";
  quoted(out, m.name);
  out += ", family: ";
  quoted(out, m.family);
  out += ", api_key: ";
  secret(out, m.api_key);
  out += ", base_url: ";
  optional_url(out, m.base_url);
  out += ", attachment: ";
  out += boolean(m.attachment);
  out += ", reasoning: ";
  out += boolean(m.reasoning);
  out += ", tool_call: ";
  out += boolean(m.tool_call);
  out += ", temperature: ";
  out += boolean(m.temperature);
  out += ", release_date: ";
  optional_text(out, m.release_date);
  out += ", modalities: ModelModalities { input: ";
  texts(out, m.modalities.input);
  out += ", output: ";
  texts(out, m.modalities.output);
  out += " }, cost: ModelCost { input: ";
  out += text::display_f64(m.cost.input);
  out += ", output: ";
  out += text::display_f64(m.cost.output);
  out += ", cache_read: ";
  out += text::display_f64(m.cost.cache_read);
  out += ", cache_write: ";
  out += text::display_f64(m.cost.cache_write);
  out += " }, limit: ModelLimit { context: ";
  out += std::to_string(m.limit.context);
  out += ", output: ";
  out += std::to_string(m.limit.output);
  out += " } }";
  return out;
}

std::string debug_string(const ProviderConfig& p) {
  std::string out = "ProviderConfig { name: ";
  quoted(out, p.name);
  out += ", api_key: ";
  secret(out, p.api_key);
  out += ", base_url: ";
  optional_url(out, p.base_url);
  out += ", models: [";
  for (size_t i = 0; i < p.models.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(p.models[i]);
  }
  out += "] }";
  return out;
}

}  // namespace ovrin::code
