#include "core/records/mcp_config.hpp"

#include <array>
#include <utility>

#include "core/records/debug_text.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/messages.hpp"
#include "platform/log/field.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using json::Value;

json::Error entry_error(std::string message) { return json::data_error(std::move(message)); }

// Takes a member out of the entry, so that each key is read once.
std::optional<Value> take(Value::Object& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  Value v = std::move(it->second);
  entry.erase(it);
  return v;
}

// A required text beside a transport name: missing or not a text is reported as missing.
Result<std::string, json::Error> take_text(Value::Object& entry, std::string_view key) {
  auto v = take(entry, key);
  if (!v || !v->is_string()) return unexpected(entry_error(json::missing_field(key)));
  return std::move(v->as_string());
}

// A list of texts; a missing list or one of another kind gives an empty list, but a non-text
// element fails: silently dropping every argument would start the server wrongly.
Result<std::vector<std::string>, json::Error> read_args(std::optional<Value> v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  auto& items = v->as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      return unexpected(entry_error("`args` element " + std::to_string(i) + " is not a string"));
    }
    out.push_back(std::move(items[i].as_string()));
  }
  return out;
}

// An object of texts ("env", "headers"); a missing one or one of another kind gives an empty
// map, a non-text value fails naming the key. The value itself is never shown: it may be a
// secret.
Result<std::map<std::string, std::string>, json::Error> text_map(std::optional<Value> v,
                                                                 std::string_view what) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_object()) return out;
  for (auto& [key, e] : v->as_object()) {
    if (!e.is_string()) {
      std::string message = "`";
      message.append(what);
      message += "` value `";
      message += key;
      message += "` is not a string";
      return unexpected(entry_error(std::move(message)));
    }
    out.emplace(key, std::move(e.as_string()));
  }
  return out;
}

// The transport named by a text, its keys standing beside it in the entry.
Result<McpTransportConfig, json::Error> transport_from_name(const std::string& name,
                                                            Value::Object& entry) {
  if (name == "stdio") {
    auto command = take_text(entry, "command");
    if (!command) return unexpected(std::move(command).error());
    auto args = read_args(take(entry, "args"));
    if (!args) return unexpected(std::move(args).error());
    return McpTransportConfig(StdioTransportConfig{std::move(*command), std::move(*args)});
  }
  const bool http = name == "http";
  if (http || name == "streamable-http" || name == "streamable_http") {
    auto url = take_text(entry, "url");
    if (!url) return unexpected(std::move(url).error());
    auto headers = text_map(take(entry, "headers"), "headers");
    if (!headers) return unexpected(std::move(headers).error());
    if (http) return McpTransportConfig(HttpTransportConfig{std::move(*url), std::move(*headers)});
    return McpTransportConfig(StreamableHttpTransportConfig{std::move(*url), std::move(*headers)});
  }
  static constexpr std::array<std::string_view, 3> kNames = {"stdio", "http", "streamable-http"};
  return unexpected(entry_error(json::unknown_variant(name, kNames)));
}

Result<McpTransportConfig, json::Error> read_transport(Value::Object& entry) {
  auto v = take(entry, "transport");
  if (!v) return unexpected(entry_error(json::missing_field("transport")));
  if (v->is_string()) return transport_from_name(v->as_string(), entry);
  if (v->is_object()) return json::from_value<McpTransportConfig>(*v);
  return unexpected(entry_error("transport must be a string or object"));
}

uint64_t read_timeout(Value::Object& entry) {
  auto v = take(entry, "tool_timeout_secs");
  if (!v) v = take(entry, "toolTimeoutSecs");
  if (v && v->is_u64()) return v->as_u64();
  return kDefaultMcpToolTimeoutSecs;
}

// What is wrong with unreadable OAuth settings, naming a missing key but never a value: the
// settings may hold secrets.
std::string oauth_problem(const json::Value& oauth, const json::Error& error) {
  if (!oauth.is_object()) return "not a block of settings";
  constexpr std::string_view kMissing = "missing field `";
  const std::string& m = error.message;
  if (m.starts_with(kMissing)) {
    const std::size_t end = m.find('`', kMissing.size());
    if (end != std::string::npos) return m.substr(0, end + 1);
  }
  return "a setting of the wrong type";
}

}  // namespace

Result<McpServerConfig, json::Error> McpServerConfig::from_json_value(json::Value entry) {
  if (!entry.is_object()) {
    return unexpected(entry_error(json::invalid_type(json::describe(entry), "a map")));
  }
  Value::Object& members = entry.as_object();
  McpServerConfig out;
  auto transport = read_transport(members);
  if (!transport) return unexpected(std::move(transport).error());
  out.transport = std::move(*transport);

  auto name = take_text(members, "name");
  if (!name) return unexpected(std::move(name).error());
  out.name = std::move(*name);

  // A text such as "false" must never launch the server; null reads as absent.
  auto enabled = take(members, "enabled");
  if (enabled && enabled->is_null()) enabled.reset();
  if (enabled && !enabled->is_bool()) {
    return unexpected(entry_error("`enabled` is not a boolean"));
  }
  out.enabled = enabled ? enabled->as_bool() : true;
  auto env = text_map(take(members, "env"), "env");
  if (!env) return unexpected(std::move(env).error());
  out.env = std::move(*env);

  // Unreadable OAuth settings are dropped with a warning: the server is still usable without
  // them. An HCL block arrives with its keys in camelCase, which read as their snake_case names.
  auto oauth = take(members, "oauth");
  if (oauth && !oauth->is_null()) {
    if (oauth->is_object()) {
      static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
          {"authUrl", "auth_url"},         {"tokenUrl", "token_url"},
          {"clientId", "client_id"},       {"clientSecret", "client_secret"},
          {"redirectUri", "redirect_uri"}, {"accessToken", "access_token"}};
      for (const auto& [camel, snake] : kAliases) {
        json::Value* v = oauth->get(camel);
        if (v && !oauth->contains(snake)) oauth->insert(std::string(snake), std::move(*v));
      }
    }
    auto read = (oauth->is_object() || oauth->is_array())
                    ? json::from_value<OAuthConfig>(*oauth)
                    : Result<OAuthConfig, json::Error>(unexpected(json::Error{}));
    if (read) {
      out.oauth = std::move(*read);
    } else {
      out.unreadable_oauth = oauth_problem(*oauth, read.error());
      // The value itself may hold secrets; only the server is named.
      OVRIN_LOG(log::Level::Warn, "ovrin_code_core::config")
          .field("server", out.name)
          .message("Unreadable MCP OAuth settings ignored");
    }
  }
  out.tool_timeout_secs = read_timeout(members);
  return out;
}

// --- Debug texts ---

namespace {

using debug_text::quoted;
using debug_text::redacted_map;
using debug_text::secret;
using debug_text::texts;

constexpr std::string_view kRedacted = log::kRedactedText;

std::string redact_url(std::string_view url) { return debug_text::redact_url_for_debug(url); }

void http_like(std::string& out, std::string_view variant, const std::string& url,
               const std::map<std::string, std::string>& headers) {
  out.append(variant);
  out += " { url: ";
  quoted(out, redact_url(url));
  out += ", headers: ";
  redacted_map(out, headers);
  out += " }";
}

void append_oauth(std::string& out, const OAuthConfig& o) {
  out += "OAuthConfig { auth_url: ";
  quoted(out, redact_url(o.auth_url));
  out += ", token_url: ";
  quoted(out, redact_url(o.token_url));
  out += ", client_id: ";
  quoted(out, o.client_id);
  out += ", client_secret: ";
  secret(out, o.client_secret);
  out += ", scopes: ";
  texts(out, o.scopes);
  out += ", redirect_uri: ";
  quoted(out, redact_url(o.redirect_uri));
  out += ", access_token: ";
  secret(out, o.access_token);
  out += " }";
}

}  // namespace

std::string debug_string(const McpTransportConfig& transport) {
  std::string out;
  std::visit(
      [&](const auto& t) {
        using X = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<X, StdioTransportConfig>) {
          out += "Stdio { command: ";
          quoted(out, t.command);
          out += ", args: ";
          texts(out, t.args);
          out += " }";
        } else if constexpr (std::is_same_v<X, HttpTransportConfig>) {
          http_like(out, "Http", t.url, t.headers);
        } else {
          http_like(out, "StreamableHttp", t.url, t.headers);
        }
      },
      static_cast<const McpTransportConfig::variant&>(transport));
  return out;
}

std::string debug_string(const OAuthConfig& oauth) {
  std::string out;
  append_oauth(out, oauth);
  return out;
}

std::string debug_string(const TokenResponse& token) {
  std::string out = "TokenResponse { access_token: ";
  out.append(kRedacted);
  out += ", token_type: ";
  quoted(out, token.token_type);
  out += ", expires_in: ";
  out += token.expires_in ? "Some(" + std::to_string(*token.expires_in) + ")" : "None";
  out += ", refresh_token: ";
  secret(out, token.refresh_token);
  out += " }";
  return out;
}

std::string debug_string(const McpServerConfig& server) {
  std::string out = "McpServerConfig { name: ";
  quoted(out, server.name);
  out += ", transport: ";
  out += debug_string(server.transport);
  out += ", enabled: ";
  out += server.enabled ? "true" : "false";
  out += ", env: ";
  redacted_map(out, server.env);
  out += ", oauth: ";
  if (server.oauth) {
    out += "Some(";
    append_oauth(out, *server.oauth);
    out += ')';
  } else {
    out += "None";
  }
  out += ", tool_timeout_secs: ";
  out += std::to_string(server.tool_timeout_secs);
  out += " }";
  return out;
}

}  // namespace ovrin::code
