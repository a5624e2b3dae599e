/*
 * Keeps MCP server configurations, one client per connected server and the last connection error
 * of each, in maps guarded by one mutex, and offers the servers' tools to the agent as Tool
 * objects. Connecting copies the configuration under the lock, then builds a transport,
 * initializes and lists tools with no lock held, and only then swaps the new client in. Tool
 * wrappers hold the manager and the server and tool names rather than a client, so each call looks
 * up the server's current client. Maps are copied or changed under the lock and awaited on outside
 * it; no co_await runs while mu_ is held.
 */
#include "core/mcp/manager.hpp"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/mcp/client.hpp"
#include "core/mcp/oauth.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "platform/log/log.hpp"
#include "platform/proc/spawn.hpp"

namespace ovrin::code {

namespace {

// A limit on the whole "mcp__{server}__{tool}" name: with server "srv" the prefix "mcp__srv__" is
// 10 bytes, so a 60-character tool name gives 70 and is refused.
constexpr std::size_t kMaxToolNameBytes = 64;

// Only ASCII letters, digits, '_' and '-' pass; a space, a dot or any byte of a multi-byte
// character fails the name.
bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class Manager;

// One server tool as an agent tool. Calls go to the stored server and tool through the
// manager, which looks the server's client up anew each time.
class McpToolWrapper final : public Tool {
 public:
  // name_ is built from server_ and tool_.name, which works because those members are declared,
  // and so initialized, before name_.
  McpToolWrapper(std::shared_ptr<Manager> manager, std::string server, McpTool tool)
      : manager_(std::move(manager)),
        server_(std::move(server)),
        tool_(std::move(tool)),
        name_("mcp__" + server_ + "__" + tool_.name) {}

  std::string name() const override { return name_; }
  std::string description() const override { return tool_.description.value_or("MCP tool"); }
  // Returned as the server gave it; wrap_tools has already refused tools whose schema is not an
  // object.
  json::Value parameters() const override { return tool_.input_schema; }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                     const ToolContext& ctx) const override;

 private:
  std::shared_ptr<Manager> manager_;
  std::string server_;
  McpTool tool_;
  std::string name_;
};

// wrap_tools hands each wrapper shared_from_this(), so the manager must be owned by a shared_ptr
// (make_mcp_manager does this), and wrappers keep it alive.
class Manager final : public McpManager, public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(McpManagerServices services) : services_(std::move(services)) {
    // An absent spawner becomes the OS one, so create_transport can always dereference it.
    if (!services_.spawner) services_.spawner = proc::os_spawner();
  }

  rt::Task<void> register_server(McpServerConfig config) override {
    std::lock_guard lock(mu_);
    const std::string name = config.name;
    // Replacing a configuration leaves any client and error of that name as they are; the new
    // settings take effect at the next connect.
    configs_[name] = std::move(config);
    OVRIN_LOG(log::Level::Info, kMcpManagerLogTarget).message("Registered MCP server: {}", name);
    co_return;
  }

  rt::Task<Result<void, GeneralError>> connect(std::string name) override {
    // The attempt runs without the lock and errors_ is written afterwards, so it holds the outcome
    // of the latest attempt to finish: its message on failure, nothing on success.
    auto connected = co_await connect_server(name);
    std::lock_guard lock(mu_);
    if (!connected) {
      errors_[name] = connected.error().message();
      co_return unexpected(std::move(connected.error()));
    }
    errors_.erase(name);
    co_return Result<void, GeneralError>{};
  }

  rt::Task<void> disconnect_all() override {
    std::unordered_map<std::string, McpClientHandle> clients;
    {
      std::lock_guard lock(mu_);
      // Swapping empties clients_ under the lock, so new calls find no client while the old ones
      // close; configurations and errors stay.
      clients.swap(clients_);
    }
    // Close errors are ignored so every transport gets its close.
    for (auto& [name, client] : clients) (void)co_await client->transport()->close();
  }

  rt::Task<Result<void, GeneralError>> disconnect(std::string name) override {
    McpClientHandle client;
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(name);
      // No client of that name counts as success.
      if (it == clients_.end()) co_return Result<void, GeneralError>{};
      // The client leaves the map before its close, so new calls get "not connected"; a call
      // already holding the handle keeps it.
      client = std::move(it->second);
      clients_.erase(it);
    }
    auto closed = co_await client->transport()->close();
    if (!closed) co_return unexpected(std::move(closed.error()));
    OVRIN_LOG(log::Level::Info, kMcpManagerLogTarget)
        .message("MCP server '{}' disconnected", name);
    co_return Result<void, GeneralError>{};
  }

  rt::Task<std::vector<McpTool>> get_server_tools(std::string name) const override {
    McpClientHandle client = find_client(name);
    co_return client ? client->tools() : std::vector<McpTool>{};
  }

  rt::Task<std::map<std::string, McpServerStatus>> get_status() const override {
    std::lock_guard lock(mu_);
    std::map<std::string, McpServerStatus> out;
    for (const auto& [name, config] : configs_) {
      McpServerStatus status;
      status.name = name;
      status.enabled = config.enabled;
      // A server with a configuration but no client reports connected false and tool_count 0; a
      // kept client whose transport dropped reports false with its kept count.
      if (auto c = clients_.find(name); c != clients_.end()) {
        status.connected = c->second->is_connected();
        status.tool_count = c->second->tools().size();
      }
      if (auto e = errors_.find(name); e != errors_.end()) status.error = e->second;
      out.emplace(name, std::move(status));
    }
    co_return out;
  }

  rt::Task<std::vector<McpServerConfig>> list_configs() const override {
    std::lock_guard lock(mu_);
    std::vector<McpServerConfig> out;
    for (const auto& [name, config] : configs_) out.push_back(config);
    co_return out;
  }

  rt::Task<McpServerTools> get_all_tools() const override {
    McpServerTools out;
    // client_list copies the pairs under the lock, so each client's tools() is read without mu_
    // held.
    for (const auto& [name, client] : client_list()) {
      for (McpTool& tool : client->tools()) out.emplace_back(name, std::move(tool));
    }
    co_return out;
  }

  rt::Task<void> refresh_tools() override {
    for (const auto& [name, client] : client_list()) {
      // Disconnected servers are skipped and keep their lists.
      if (!client->is_connected()) continue;
      // A successful list_tools has already replaced the client's kept list, so only failures need
      // handling here.
      auto listed = co_await client->list_tools();
      if (!listed) {
        OVRIN_LOG(log::Level::Warn, kMcpManagerLogTarget)
            .field("server", name)
            .field("error", listed.error().message())
            .message("MCP tool refresh failed; keeping the earlier list");
      }
    }
  }

  std::vector<ToolHandle> wrap_tools(const std::string& server,
                                     std::vector<McpTool> tools) override {
    std::vector<ToolHandle> out;
    std::set<std::string> seen;
    for (McpTool& tool : tools) {
      // Validity is checked on the full name, duplicates on the tool's own name.
      const std::string full = "mcp__" + server + "__" + tool.name;
      const char* why = nullptr;
      if (!valid_tool_name(full)) {
        why = "its name is not a valid tool name";
      } else if (!tool.input_schema.is_object()) {
        why = "its input schema is not an object";
      } else if (!seen.insert(tool.name).second) {
        why = "its name repeats";
      }
      if (why) {
        OVRIN_LOG(log::Level::Warn, kMcpManagerLogTarget)
            .field("server", server)
            .field("tool", tool.name)
            .message("MCP tool not offered: {}", why);
        continue;
      }
      out.push_back(std::make_shared<McpToolWrapper>(shared_from_this(), server, std::move(tool)));
    }
    return out;
  }

  rt::Task<Result<CallToolResult, GeneralError>> call_tool(std::string server, std::string tool,
                                                           json::Value arguments) const {
    // Looked up at call time, so a tool wrapped before a reconnect reaches the new client, and one
    // whose server was disconnected fails with "MCP server not connected: {server}".
    McpClientHandle client = find_client(server);
    if (!client) co_return unexpected(GeneralError("MCP server not connected: " + server));
    co_return co_await client->call_tool(std::move(tool), std::move(arguments));
  }

 private:
  McpClientHandle find_client(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = clients_.find(name);
    return it == clients_.end() ? nullptr : it->second;
  }

  std::vector<std::pair<std::string, McpClientHandle>> client_list() const {
    std::lock_guard lock(mu_);
    return {clients_.begin(), clients_.end()};
  }

  rt::Task<Result<void, GeneralError>> connect_server(std::string name) {
    // "__" separates parts of "mcp__{server}__{tool}" names, so such a server name is refused
    // before any lookup, even when a configuration exists.
    if (name.find("__") != std::string::npos) {
      co_return unexpected(GeneralError("Invalid MCP server name: " + name +
                                        " (it may not contain \"__\")"));
    }
    std::optional<McpServerConfig> config;
    {
      std::lock_guard lock(mu_);
      // Copied out so the lock is released before the transport is built.
      if (auto it = configs_.find(name); it != configs_.end()) config = it->second;
    }
    if (!config) co_return unexpected(GeneralError("MCP server not found: " + name));
    if (!config->enabled) co_return unexpected(GeneralError("MCP server is disabled: " + name));
    auto transport = co_await create_transport(*config);
    if (!transport) co_return unexpected(std::move(transport.error()));
    auto client = std::make_shared<McpClient>(name, std::move(*transport));
    // On any failure the new client is not stored, so an earlier client of this name stays in use.
    if (auto init = co_await client->initialize(); !init) {
      co_return unexpected(std::move(init.error()));
    }
    auto tools = co_await client->list_tools();
    if (!tools) co_return unexpected(std::move(tools.error()));
    OVRIN_LOG(log::Level::Info, kMcpManagerLogTarget)
        .message("MCP server '{}' connected with {} tools", name, tools->size());
    McpClientHandle replaced;
    {
      std::lock_guard lock(mu_);
      // operator[] creates an empty slot on a first connect, leaving replaced null.
      McpClientHandle& slot = clients_[name];
      replaced = std::move(slot);
      slot = std::move(client);
    }
    // The connection it replaces ends here rather than whenever its last call lets go.
    if (replaced) (void)co_await replaced->transport()->close();
    co_return Result<void, GeneralError>{};
  }

  rt::Task<Result<McpTransportHandle, GeneralError>> create_transport(McpServerConfig config) {
    if (const auto* stdio = std::get_if<StdioTransportConfig>(&config.transport)) {
      // A stdio server's OAuth settings are ignored (with a warning).
      if (config.oauth) {
        OVRIN_LOG(log::Level::Warn, kMcpManagerLogTarget)
            .field("server", config.name)
            .message("OAuth settings of a stdio MCP server are ignored");
      }
      co_return spawn_stdio_transport(
          StdioServerCommand{stdio->command, stdio->args, config.env, config.tool_timeout_secs},
          *services_.spawner);
    }
    // Any transport that is neither stdio nor HttpTransportConfig is read as
    // StreamableHttpTransportConfig.
    const bool sse = std::holds_alternative<HttpTransportConfig>(config.transport);
    HttpServerTarget target;
    if (sse) {
      const auto& http = std::get<HttpTransportConfig>(config.transport);
      target = {http.url, http.headers, config.tool_timeout_secs};
    } else {
      const auto& http = std::get<StreamableHttpTransportConfig>(config.transport);
      target = {http.url, http.headers, config.tool_timeout_secs};
    }
    if (config.oauth) {
      auto header = co_await resolve_oauth_header(*config.oauth, config.tool_timeout_secs,
                                                  services_.http.http);
      if (!header) co_return unexpected(std::move(header.error()));
      // The OAuth header overwrites a configured header of the same name.
      target.headers[header->name] = std::move(header->value);
    }
    // Only the SSE connection is awaited; the streamable one is returned as made.
    if (sse) co_return co_await connect_http_sse_transport(std::move(target), services_.http);
    co_return connect_streamable_http_transport(std::move(target), services_.http);
  }

  McpManagerServices services_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, McpServerConfig> configs_;
  std::unordered_map<std::string, McpClientHandle> clients_;
  std::unordered_map<std::string, std::string> errors_;
};

rt::Task<Result<ToolOutput, GeneralError>> McpToolWrapper::execute(const json::Value& args,
                                                                   const ToolContext&) const {
  // Copies: the wrapper may be unregistered while the call waits.
  json::Value arguments = args;
  std::shared_ptr<Manager> manager = manager_;
  std::string server = server_;
  std::string tool = tool_.name;
  auto result = co_await manager->call_tool(std::move(server), std::move(tool), std::move(arguments));
  // A failed call becomes a failed ToolOutput carrying the error text rather than an error Result,
  // so the agent sees it as tool output.
  if (!result) co_return ToolOutput::failure("MCP tool error: " + result.error().message());
  ToolOutput out = ToolOutput::ok(call_tool_result_to_text(*result));
  // A result flagged is_error keeps its text but is marked unsuccessful.
  out.success = !result->is_error;
  co_return out;
}

}  // namespace

McpManagerHandle make_mcp_manager(McpManagerServices services) {
  // make_shared gives the shared ownership that shared_from_this needs.
  return std::make_shared<Manager>(std::move(services));
}

McpManagerHandle new_mcp_manager() { return make_mcp_manager(); }

}  // namespace ovrin::code
