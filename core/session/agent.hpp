// The agent: made once from a configuration source, it holds what all its sessions share - the
// parsed configuration, the default model's client, the base loop configuration and the global
// MCP servers with their tools - and opens, resumes and builds sessions. Only the cached MCP
// tool list changes after creation (under its own lock), so any number of threads may open
// sessions from one agent at once. The async entry points borrow the agent until they finish.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "core/agent/agent_config.hpp"
#include "core/config/code_config.hpp"
#include "core/config/environment.hpp"
#include "core/document_parser/registry.hpp"
#include "core/llm/factory.hpp"
#include "core/llm/llm_client.hpp"
#include "core/orchestrator/agent_definition.hpp"
#include "core/records/error.hpp"
#include "core/mcp/mcp_manager.hpp"
#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "core/tools/registry.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// The outside edges of an agent, replaceable for tests.
struct AgentServices {
  EnvLookup env = process_environment();  // HOME for "~/" and the configuration's env()
  McpManagerFactory make_mcp_manager = new_mcp_manager;
};

class Agent {
 public:
  // `config_source` is a ".hcl" or ".json" file path (a leading "~/" is the home directory) or
  // the HCL text itself. Errors: "Config file not found: {}" (Config); "Failed to load config:
  // {}", "Failed to parse config as HCL string" and "default_model must be set in
  // 'provider/model' format with a valid API key" (Internal, with their causes). Unreachable
  // MCP servers are logged and skipped.
  static rt::Task<Result<std::shared_ptr<Agent>, CodeError>> create(std::string config_source,
                                                                    AgentServices services = {});
  // The same, blocking the calling thread. This and the other blocking forms below wait with
  // rt::block_on: on a runtime worker they fail at once (Internal, "block_on called from a
  // runtime thread") instead of waiting on the threads the set-up needs.
  static Result<std::shared_ptr<Agent>, CodeError> create_blocking(std::string config_source,
                                                                   AgentServices services = {});

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const CodeConfig& code_config() const { return *code_config_; }
  const AgentConfig& agent_config() const { return agent_config_; }
  const LlmClientHandle& llm_client() const { return llm_client_; }
  // Present exactly when the configuration lists MCP servers (and the core has an MCP client).
  const McpManagerHandle& global_mcp() const { return global_mcp_; }
  // A copy of the tools of the global servers, as last listed.
  McpServerTools global_mcp_tools() const;

  // Re-reads the tool lists of the servers the global manager has connected now. Open sessions
  // keep what they copied.
  rt::Task<void> refresh_mcp_tools() const;

  // Opens a session on `workspace`. Errors only for the model override: "model format must be
  // 'provider/model' (e.g., 'openai/gpt-4o')", "provider '{}' or model '{}' not found in
  // config" (Internal); and for sandbox settings without a sandbox handle (Session).
  rt::Task<Result<SessionHandle, CodeError>> session_async(
      std::string workspace, std::optional<SessionOptions> options = std::nullopt) const;
  Result<SessionHandle, CodeError> session(
      std::string workspace, std::optional<SessionOptions> options = std::nullopt) const;

  // Reopens a stored session from `options.session_store` with its id, workspace and messages;
  // everything else comes from this agent and the options, as for a new session. Errors:
  // "resume_session requires a session_store in SessionOptions", "Failed to load session {}:
  // {}", "Session not found: {}" (Session); "model format must be 'provider/model'",
  // "provider '{}' or model '{}' not found" (Internal).
  rt::Task<Result<SessionHandle, CodeError>> resume_session_async(std::string session_id,
                                                                  SessionOptions options) const;
  Result<SessionHandle, CodeError> resume_session(std::string session_id,
                                                  SessionOptions options) const;

  // Opens a session that runs as `definition`: its permission policy (when it has any rule),
  // step limit, model ("{provider}/{model}", provider "anthropic" by default) and prompt (the
  // `extra` slot) fill whatever the options leave unset; then exactly as session().
  rt::Task<Result<SessionHandle, CodeError>> session_for_agent_async(
      std::string workspace, AgentDefinition definition,
      std::optional<SessionOptions> options = std::nullopt) const;
  Result<SessionHandle, CodeError> session_for_agent(
      std::string workspace, const AgentDefinition& definition,
      std::optional<SessionOptions> options = std::nullopt) const;

  // The session servers' manager as prepared by session_async: connected, and the names that
  // clash with a global server refused.
  struct SessionMcp {
    McpManagerHandle manager;
    std::set<std::string> refused;
  };

  // The common last step of opening a session: tools, instructions, stores and the loop
  // configuration for `workspace`, talking to `llm_client`. Fails only for sandbox settings
  // without a handle; everything else that goes wrong is logged and left out.
  rt::Task<Result<SessionHandle, CodeError>> build_session(std::string workspace,
                                                           LlmClientHandle llm_client,
                                                           SessionOptions options,
                                                           SessionMcp session_mcp = {}) const;

 private:
  struct Prepared;
  // Which error texts a model override fails with.
  enum class OverrideTexts { Session, Resume };

  Agent() = default;
  rt::Task<Result<Prepared, CodeError>> prepare(SessionOptions options,
                                                OverrideTexts texts) const;
  rt::Task<SessionMcp> connect_session_mcp_servers(McpManagerHandle session_manager) const;
  // The options with the file session store they record opened (see file_session_store_dir),
  // and the store's error when it could not be made.
  struct RecordedStore {
    SessionOptions options;
    std::optional<CodeError> error;
  };
  static rt::Task<RecordedStore> open_recorded_store(SessionOptions options);

  AgentServices services_;
  // One HTTP client per provider endpoint for the agent's model clients and its sessions'.
  HttpClientPoolHandle http_clients_ = std::make_shared<HttpClientPool>();
  // The sessions' registries share their definition lists through it.
  ToolDefinitionPoolHandle definition_pool_ = std::make_shared<ToolDefinitionPool>();
  // The stateless built-in tools, one table under every session's own.
  std::shared_ptr<const ToolRegistry> shared_tools_;
  // Held once: sessions keep the pointer for their model switches.
  std::shared_ptr<const CodeConfig> code_config_;
  // The plain-text and default parsers of the configuration, for the sessions that bring no
  // parser, OCR provider or plugin of their own (a plugin may add parsers).
  DocumentParserRegistryHandle default_parsers_;
  AgentConfig agent_config_;
  // Lines of every session's init warning: the configuration's skills that could not be loaded.
  std::vector<std::string> skill_warnings_;
  LlmClientHandle llm_client_;
  McpManagerHandle global_mcp_;
  mutable std::mutex global_mcp_tools_mu_;
  mutable McpServerTools global_mcp_tools_;  // guarded by global_mcp_tools_mu_
};

using AgentHandle = std::shared_ptr<Agent>;

}  // namespace ovrin::code
