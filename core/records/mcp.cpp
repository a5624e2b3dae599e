/*
 * Builds the client's outgoing JSON-RPC records and sorts an incoming notification by method into
 * one McpNotification alternative. The three list-changed methods match whatever their params.
 * Message and progress are read from params only when params are present. Every other method, and
 * those two without params, keeps the method and raw params as UnknownNotification.
 */
#include "core/records/mcp.hpp"

#include <utility>

namespace ovrin::code {

InitializeParams InitializeParams::client_default() {
  InitializeParams p;
  // The constants are string_views, so they are copied into owned strings.
  p.protocol_version = std::string(kMcpProtocolVersion);
  p.client_info = {std::string(kMcpClientName), std::string(kMcpClientVersion)};
  return p;
}

JsonRpcRequest JsonRpcRequest::make(uint64_t id, std::string method,
                                    std::optional<json::Value> params) {
  JsonRpcRequest r;
  r.id = id;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

JsonRpcNotification JsonRpcNotification::make(std::string method,
                                              std::optional<json::Value> params) {
  JsonRpcNotification n;
  n.method = std::move(method);
  n.params = std::move(params);
  return n;
}

namespace {

// A member of the params that counts only with the JSON type asked for.
const std::string* string_member(const json::Value& params, std::string_view key) {
  // A missing member and a member of another JSON type both give null, so callers need one
  // fallback for both.
  const json::Value* v = params.get(key);
  return v ? v->get_string() : nullptr;
}

std::optional<double> number_member(const json::Value& params, std::string_view key) {
  const json::Value* v = params.get(key);
  return v ? v->get_f64() : std::nullopt;
}

}  // namespace

McpNotification McpNotification::from_message(const JsonRpcNotification& message) {
  const std::string& method = message.method;
  if (method == "notifications/tools/list_changed") return ToolsListChanged{};
  if (method == "notifications/resources/list_changed") return ResourcesListChanged{};
  if (method == "notifications/prompts/list_changed") return PromptsListChanged{};
  if (message.params) {
    const json::Value& params = *message.params;
    if (method == "notifications/message") {
      LogMessageNotification log;
      const std::string* level = string_member(params, "level");
      // A missing or non-string level becomes "info"; logger stays absent and data stays null in
      // the same cases.
      log.level = level ? *level : "info";
      if (const std::string* logger = string_member(params, "logger")) log.logger = *logger;
      if (const json::Value* data = params.get("data")) log.data = *data;
      return log;
    }
    if (method == "notifications/progress") {
      ProgressNotification progress;
      // A numeric token such as {"progressToken": 7} is not a string, so progress_token stays
      // empty.
      if (const std::string* token = string_member(params, "progressToken")) {
        progress.progress_token = *token;
      }
      // A missing or non-numeric progress reads as 0, while total stays absent; for example,
      // {"progress": 3} gives 3 with no total.
      progress.progress = number_member(params, "progress").value_or(0.0);
      progress.total = number_member(params, "total");
      return progress;
    }
  }
  return UnknownNotification{method, message.params};
}

}  // namespace ovrin::code
