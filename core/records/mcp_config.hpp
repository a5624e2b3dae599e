// Settings of a configured MCP server: its transport (tagged by "type"), its OAuth settings,
// the reply of an OAuth token endpoint, and the server entry with its lenient reader.
// Plain values with their JSON descriptions; thread-safe as values. The debug texts never
// show secrets (client secrets, tokens, header and environment values).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/codec_record.hpp"
#include "platform/json/error.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// The variants of McpTransportConfig:
//   McpTransportConfig::Stdio          StdioTransportConfig           "stdio"  {command, args}
//   McpTransportConfig::Http           HttpTransportConfig            "http"   {url, headers}
//   McpTransportConfig::StreamableHttp StreamableHttpTransportConfig  "streamable-http"
//                                                                              {url, headers}
struct StdioTransportConfig {
  std::string command;
  std::vector<std::string> args;

  bool operator==(const StdioTransportConfig&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<StdioTransportConfig>("Stdio", field("command", &StdioTransportConfig::command),
                                        field("args", &StdioTransportConfig::args).with_default());
  }
};

// HTTP requests with a Server-Sent-Events stream for what the server sends on its own.
struct HttpTransportConfig {
  std::string url;
  std::map<std::string, std::string> headers;  // no meaningful order

  bool operator==(const HttpTransportConfig&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<HttpTransportConfig>(
        "Http", field("url", &HttpTransportConfig::url),
        field("headers", &HttpTransportConfig::headers).with_default());
  }
};

struct StreamableHttpTransportConfig {
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const StreamableHttpTransportConfig&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<StreamableHttpTransportConfig>(
        "StreamableHttp", field("url", &StreamableHttpTransportConfig::url),
        field("headers", &StreamableHttpTransportConfig::headers).with_default());
  }
};

// The object form accepts "streamable-http" only; the server entry's text form also takes
// "streamable_http" (McpServerConfig::from_json_value).
struct McpTransportConfig
    : std::variant<StdioTransportConfig, HttpTransportConfig, StreamableHttpTransportConfig> {
  using variant::variant;
  using Stdio = StdioTransportConfig;
  using Http = HttpTransportConfig;
  using StreamableHttp = StreamableHttpTransportConfig;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<McpTransportConfig>(
        "McpTransportConfig", "type", alt<StdioTransportConfig>("stdio"),
        alt<HttpTransportConfig>("http"), alt<StreamableHttpTransportConfig>("streamable-http"));
  }
};

// OAuth settings of a server entry; snake_case keys only.
struct OAuthConfig {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::optional<std::string> access_token;  // used as the bearer token when present

  bool operator==(const OAuthConfig&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OAuthConfig>("OAuthConfig", field("auth_url", &OAuthConfig::auth_url),
                               field("token_url", &OAuthConfig::token_url),
                               field("client_id", &OAuthConfig::client_id),
                               field("client_secret", &OAuthConfig::client_secret),
                               field("scopes", &OAuthConfig::scopes).with_default(),
                               field("redirect_uri", &OAuthConfig::redirect_uri),
                               field("access_token", &OAuthConfig::access_token));
  }
};

// The body of a token endpoint's reply; other members ("scope") are skipped.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;

  bool operator==(const TokenResponse&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TokenResponse>("TokenResponse",
                                 field("access_token", &TokenResponse::access_token),
                                 field("token_type", &TokenResponse::token_type),
                                 field("expires_in", &TokenResponse::expires_in),
                                 field("refresh_token", &TokenResponse::refresh_token));
  }
};

inline constexpr uint64_t kDefaultMcpToolTimeoutSecs = 60;

// One configured MCP server.
struct McpServerConfig {
  std::string name;
  McpTransportConfig transport;
  bool enabled = true;
  std::map<std::string, std::string> env;  // added to a stdio server's environment
  std::optional<OAuthConfig> oauth;
  uint64_t tool_timeout_secs = kDefaultMcpToolTimeoutSecs;
  // Why an "oauth" the entry gave was dropped (the reader's message), so a session can say so;
  // never written.
  std::optional<std::string> unreadable_oauth = std::nullopt;

  // Reads one entry of the configuration's server list. The entry must be an object with a
  // usable "transport" (a text naming it, its keys beside it, or the tagged object) and
  // "name"; "enabled", when present, must be a boolean, and a non-text element of "args" or
  // value of "env" or "headers" fails naming the key. Everything else falls back without an
  // error: a missing or null "enabled" to true, missing or non-list "args" and non-object "env" and
  // "headers" to empty, "oauth" to none and the time-out ("tool_timeout_secs", else
  // "toolTimeoutSecs") to 60.
  static Result<McpServerConfig, json::Error> from_json_value(json::Value entry);

  bool operator==(const McpServerConfig&) const = default;
};

// Debug texts in the style `OAuthConfig { auth_url: "...", client_secret: Some([REDACTED]) }`.
// Secrets, header and environment values and URL credentials and query values are redacted.
std::string debug_string(const McpTransportConfig& transport);
std::string debug_string(const OAuthConfig& oauth);
std::string debug_string(const TokenResponse& token);
std::string debug_string(const McpServerConfig& server);

}  // namespace ovrin::code

namespace ovrin::json {

// A server entry inside a larger record (the configuration's list): read by
// McpServerConfig::from_json_value; written as an object that reads back the same, with the
// transport in its tagged form.
template <>
struct Codec<ovrin::code::McpServerConfig> {
  using T = ovrin::code::McpServerConfig;

  template <class Out>
  static void write(Out& o, const T& v) {
    o.begin_object();
    o.key("name");
    Codec<std::string>::write(o, v.name);
    o.key("transport");
    Codec<ovrin::code::McpTransportConfig>::write(o, v.transport);
    o.key("enabled");
    o.boolean(v.enabled);
    o.key("env");
    Codec<std::map<std::string, std::string>>::write(o, v.env);
    o.key("oauth");
    Codec<std::optional<ovrin::code::OAuthConfig>>::write(o, v.oauth);
    o.key("tool_timeout_secs");
    o.u64(v.tool_timeout_secs);
    o.end_object();
  }
  static bool read(Reader& in, T& out, Hint) {
    Value v;
    if (!in.read_value(v)) return false;
    auto r = T::from_json_value(std::move(v));
    if (!r) return in.fail_data(std::move(r.error().message));
    out = std::move(*r);
    return true;
  }
  template <class N>
  static bool read(N& n, T& out, TreeIn& t, Hint) {
    Value v;
    Codec<Value>::read(n, v, t, Hint{});
    auto r = T::from_json_value(std::move(v));
    if (!r) return t.fail(std::move(r.error().message));
    out = std::move(*r);
    return true;
  }
};

}  // namespace ovrin::json
