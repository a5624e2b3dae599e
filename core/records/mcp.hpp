// MCP protocol records: the JSON-RPC envelopes, the handshake, tool-listing and tool-call records
// that travel in them (keys spelled as the protocol spells them), and the classified form of the
// notifications a server sends. Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/codec_record.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

inline constexpr std::string_view kJsonRpcVersion = "2.0";
// What the client announces in "initialize".
inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
inline constexpr std::string_view kMcpClientName = "ovrin-code";
inline constexpr std::string_view kMcpClientVersion = "1.5.8";

// --- Written by the client (converted to a Value, so members come out in key order) ---

struct RootsCapability {
  bool list_changed = false;

  bool operator==(const RootsCapability&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<RootsCapability>("RootsCapability",
                                   field("list_changed", &RootsCapability::list_changed));
  }
};

// Written as {}.
struct SamplingCapability {
  bool operator==(const SamplingCapability&) const = default;
  static constexpr auto json_record() {
    return ovrin::json::record<SamplingCapability>("SamplingCapability");
  }
};

// Only the capabilities present are written; with none it is {}.
struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;

  bool operator==(const ClientCapabilities&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ClientCapabilities>(
        "ClientCapabilities", field("roots", &ClientCapabilities::roots).skip_if_absent(),
        field("sampling", &ClientCapabilities::sampling).skip_if_absent());
  }
};

struct ClientInfo {
  std::string name;
  std::string version;

  bool operator==(const ClientInfo&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ClientInfo>("ClientInfo", field("name", &ClientInfo::name),
                              field("version", &ClientInfo::version));
  }
};

// The params of "initialize".
struct InitializeParams {
  std::string protocol_version;
  ClientCapabilities capabilities;
  ClientInfo client_info;

  // What this client sends: protocol 2024-11-05, no capabilities, ovrin-code 1.5.8.
  static InitializeParams client_default();

  bool operator==(const InitializeParams&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<InitializeParams>("InitializeParams",
                                    field("protocolVersion", &InitializeParams::protocol_version),
                                    field("capabilities", &InitializeParams::capabilities),
                                    field("clientInfo", &InitializeParams::client_info));
  }
};

// The params of "tools/call".
struct CallToolParams {
  std::string name;                      // as the server listed the tool
  std::optional<json::Value> arguments;  // left out when absent

  bool operator==(const CallToolParams&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<CallToolParams>("CallToolParams", field("name", &CallToolParams::name),
                                  field("arguments", &CallToolParams::arguments).skip_if_absent());
  }
};

// --- Read from a server (the `result` of a response) ---

struct ServerInfo {
  std::string name;
  std::string version;

  bool operator==(const ServerInfo&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ServerInfo>("ServerInfo", field("name", &ServerInfo::name),
                              field("version", &ServerInfo::version));
  }
};

// The capability flags default to false when missing; null is still refused.
struct ToolsCapability {
  bool list_changed = false;

  bool operator==(const ToolsCapability&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolsCapability>(
        "ToolsCapability", field("listChanged", &ToolsCapability::list_changed).with_default());
  }
};

struct PromptsCapability {
  bool list_changed = false;

  bool operator==(const PromptsCapability&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PromptsCapability>(
        "PromptsCapability", field("listChanged", &PromptsCapability::list_changed).with_default());
  }
};

struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;

  bool operator==(const ResourcesCapability&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ResourcesCapability>(
        "ResourcesCapability", field("subscribe", &ResourcesCapability::subscribe).with_default(),
        field("listChanged", &ResourcesCapability::list_changed).with_default());
  }
};

// Any object (its members skipped) or an empty array.
struct LoggingCapability {
  bool operator==(const LoggingCapability&) const = default;
  static constexpr auto json_record() {
    return ovrin::json::record<LoggingCapability>("LoggingCapability");
  }
};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;

  bool operator==(const ServerCapabilities&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ServerCapabilities>("ServerCapabilities",
                                      field("tools", &ServerCapabilities::tools),
                                      field("resources", &ServerCapabilities::resources),
                                      field("prompts", &ServerCapabilities::prompts),
                                      field("logging", &ServerCapabilities::logging));
  }
};

// The result of "initialize".
struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;

  bool operator==(const InitializeResult&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<InitializeResult>("InitializeResult",
                                    field("protocolVersion", &InitializeResult::protocol_version),
                                    field("capabilities", &InitializeResult::capabilities),
                                    field("serverInfo", &InitializeResult::server_info));
  }
};

// One tool a server offers. The schema is any JSON value, null included, kept unchanged.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;

  bool operator==(const McpTool&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<McpTool>("McpTool", field("name", &McpTool::name),
                           field("description", &McpTool::description),
                           field("inputSchema", &McpTool::input_schema));
  }
};

// The result of "tools/list"; other members (a cursor) are skipped.
struct ListToolsResult {
  std::vector<McpTool> tools;

  bool operator==(const ListToolsResult&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ListToolsResult>("ListToolsResult", field("tools", &ListToolsResult::tools));
  }
};

// An embedded resource of a tool result.
struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;

  bool operator==(const ResourceContent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ResourceContent>("ResourceContent", field("uri", &ResourceContent::uri),
                                   field("mimeType", &ResourceContent::mime_type),
                                   field("text", &ResourceContent::text),
                                   field("blob", &ResourceContent::blob));
  }
};

// The variants of ToolContent, the server's content items (not the agent's tool-result parts):
//   ToolContent::Text      ToolContentText      "text"      {text}
//   ToolContent::Image     ToolContentImage     "image"     {data, mimeType}
//   ToolContent::Resource  ToolContentResource  "resource"  {resource}
struct ToolContentText {
  std::string text;

  bool operator==(const ToolContentText&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolContentText>("Text", field("text", &ToolContentText::text));
  }
};

struct ToolContentImage {
  std::string data;
  std::string mime_type;

  bool operator==(const ToolContentImage&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolContentImage>("Image", field("data", &ToolContentImage::data),
                                    field("mimeType", &ToolContentImage::mime_type));
  }
};

struct ToolContentResource {
  ResourceContent resource;

  bool operator==(const ToolContentResource&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolContentResource>("Resource",
                                       field("resource", &ToolContentResource::resource));
  }
};

struct ToolContent : std::variant<ToolContentText, ToolContentImage, ToolContentResource> {
  using variant::variant;
  using Text = ToolContentText;
  using Image = ToolContentImage;
  using Resource = ToolContentResource;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<ToolContent>("ToolContent", "type", alt<ToolContentText>("text"),
                                          alt<ToolContentImage>("image"),
                                          alt<ToolContentResource>("resource"));
  }
};

// The result of "tools/call". One unreadable content item fails the whole result.
struct CallToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;

  bool operator==(const CallToolResult&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<CallToolResult>("CallToolResult", field("content", &CallToolResult::content),
                                  field("isError", &CallToolResult::is_error).with_default());
  }
};

// --- JSON-RPC envelopes (written and read as compact text, in declared member order) ---

// A request. Absent params leave the member out; present params are written even when null.
struct JsonRpcRequest {
  std::string jsonrpc{kJsonRpcVersion};
  uint64_t id = 0;
  std::string method;
  std::optional<json::Value> params;

  static JsonRpcRequest make(uint64_t id, std::string method,
                             std::optional<json::Value> params = std::nullopt);

  bool operator==(const JsonRpcRequest&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<JsonRpcRequest>("JsonRpcRequest", field("jsonrpc", &JsonRpcRequest::jsonrpc),
                                  field("id", &JsonRpcRequest::id),
                                  field("method", &JsonRpcRequest::method),
                                  field("params", &JsonRpcRequest::params).skip_if_absent());
  }
};

// A message without an id. Read with null params as absent.
struct JsonRpcNotification {
  std::string jsonrpc{kJsonRpcVersion};
  std::string method;
  std::optional<json::Value> params;

  static JsonRpcNotification make(std::string method,
                                  std::optional<json::Value> params = std::nullopt);

  bool operator==(const JsonRpcNotification&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<JsonRpcNotification>(
        "JsonRpcNotification", field("jsonrpc", &JsonRpcNotification::jsonrpc),
        field("method", &JsonRpcNotification::method),
        field("params", &JsonRpcNotification::params).skip_if_absent());
  }
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // null reads as absent

  bool operator==(const JsonRpcError&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<JsonRpcError>("JsonRpcError", field("code", &JsonRpcError::code),
                                field("message", &JsonRpcError::message),
                                field("data", &JsonRpcError::data).skip_if_absent());
  }
};

// Only `jsonrpc` is required and its value is not checked; null counts as absent everywhere.
// Any message reads as a response, a notification too (with every optional member absent).
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<uint64_t> id;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;

  bool operator==(const JsonRpcResponse&) const = default;
  // Written only by test peers: the id as null when absent, result and error left out.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<JsonRpcResponse>("JsonRpcResponse", field("jsonrpc", &JsonRpcResponse::jsonrpc),
                                   field("id", &JsonRpcResponse::id),
                                   field("result", &JsonRpcResponse::result).skip_if_absent(),
                                   field("error", &JsonRpcResponse::error).skip_if_absent());
  }
};

// --- Server notifications, classified by method (no JSON form of their own) ---

struct ToolsListChanged {  // "notifications/tools/list_changed"
  bool operator==(const ToolsListChanged&) const = default;
};
struct ResourcesListChanged {  // "notifications/resources/list_changed"
  bool operator==(const ResourcesListChanged&) const = default;
};
struct PromptsListChanged {  // "notifications/prompts/list_changed"
  bool operator==(const PromptsListChanged&) const = default;
};
struct ProgressNotification {  // "notifications/progress"
  std::string progress_token;
  double progress = 0.0;
  std::optional<double> total;

  bool operator==(const ProgressNotification&) const = default;
};
struct LogMessageNotification {  // "notifications/message"
  std::string level;
  std::optional<std::string> logger;
  json::Value data;

  bool operator==(const LogMessageNotification&) const = default;
};
// Any other method, and a message or progress notification without params.
struct UnknownNotification {
  std::string method;
  std::optional<json::Value> params;

  bool operator==(const UnknownNotification&) const = default;
};

struct McpNotification
    : std::variant<ToolsListChanged, ResourcesListChanged, PromptsListChanged, ProgressNotification,
                   LogMessageNotification, UnknownNotification> {
  using variant::variant;

  // Never fails: params members of the wrong JSON type take their fallbacks (level "info",
  // empty progress token, progress 0, total and logger absent, data null).
  static McpNotification from_message(const JsonRpcNotification& message);
};

}  // namespace ovrin::code
