/*
 * Builds an Agent from a configuration source and opens or resumes sessions from it. Creation
 * loads the configuration and requires a usable default model. It then builds the default parsers,
 * the shared built-in tool table and the default model client. After that it registers and
 * connects each enabled global MCP server in order, caches their tools and loads skills from the
 * configured directories. Every session goes through prepare, which resolves a model override and
 * picks the MCP manager, and then through build_session. The blocking forms run the async ones
 * through wait_for. The only state that changes afterwards is the cached global tool list, swapped
 * under its mutex by refresh_mcp_tools.
 */
#include "core/session/agent.hpp"

#include <utility>
#include <vector>

#include "core/config/config_source.hpp"
#include "core/config/model_resolution.hpp"
#include "core/default_parser/default_parser.hpp"
#include "core/llm/factory.hpp"
#include "core/session/skill_setup.hpp"
#include "core/tools/builtin/builtin_set.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

// One text covers both ways the default model can be missing: an error from default_llm_config, or
// an empty result.
constexpr std::string_view kNoDefaultModel =
    "default_model must be set in 'provider/model' format with a valid API key";

// Wraps a bare message as an Internal error with no cause.
CodeError internal(std::string message) {
  return CodeError::internal(GeneralError(std::move(message)));
}

// Keeps the underlying error as the cause, so its text stays attached to the Internal error.
CodeError internal(std::string message, const CodeError& cause) {
  return CodeError::internal(GeneralError(std::move(message), to_general_error(cause)));
}

// Runs a set-up task for blocking code; on a runtime worker it is refused, not waited for.
template <class T>
Result<T, CodeError> wait_for(rt::Task<Result<T, CodeError>> task) {
  // A failure of block_on itself keeps only its message and becomes Internal. A result the task
  // produced, success or error, is returned unchanged.
  auto r = rt::block_on(std::move(task));
  if (!r) return unexpected(internal(r.error().message()));
  return std::move(*r);
}

}  // namespace

// What prepare hands to build_session: the model client to use, the options with their MCP manager
// rewritten, and the session's own MCP manager with its refused names.
struct Agent::Prepared {
  LlmClientHandle client;
  SessionOptions options;
  SessionMcp session_mcp;
};

rt::Task<Result<std::shared_ptr<Agent>, CodeError>> Agent::create(std::string config_source,
                                                                  AgentServices services) {
  // Configuration loading errors pass through with their own category.
  auto config = load_code_config(config_source, services.env);
  if (!config) co_return unexpected(std::move(config).error());

  auto llm = config->default_llm_config();
  // default_llm_config yields a result holding an optional: an error keeps its cause, and an empty
  // value fails without one.
  if (!llm) co_return unexpected(internal(std::string(kNoDefaultModel), llm.error()));
  if (!*llm) co_return unexpected(internal(std::string(kNoDefaultModel)));

  // Plain new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<Agent> agent(new Agent());
  agent->services_ = std::move(services);
  agent->code_config_ = std::make_shared<const CodeConfig>(std::move(*config));
  // A reference into the shared const copy, valid for as long as the agent lives.
  const CodeConfig& code_config = *agent->code_config_;
  // A configuration without a default_parser section gets DefaultParserConfig's defaults.
  agent->default_parsers_ =
      with_default_parser(code_config.default_parser.value_or(DefaultParserConfig{}), nullptr);
  {
    // Built-ins are registered once into a registry sharing the agent's definition pool, then
    // stored as a const table that every session reads.
    auto tools = ToolRegistry::create("", agent->definition_pool_);
    register_builtins(*tools);
    agent->shared_tools_ = std::move(tools);
  }
  // The default client draws its HTTP connection from the agent's pool, which per-session override
  // clients also use.
  agent->llm_client_ = create_llm_client(std::move(**llm), *agent->http_clients_);
  // Only a configured value replaces the AgentConfig default.
  if (code_config.max_tool_rounds)
    agent->agent_config_.max_tool_rounds = *code_config.max_tool_rounds;

  const std::vector<McpServerConfig>& servers = code_config.mcp_servers;
  if (!servers.empty()) {
    // Without a factory, or when the factory returns null, the servers are ignored after one
    // warning and global_mcp_ stays null.
    McpManagerHandle manager =
        agent->services_.make_mcp_manager ? agent->services_.make_mcp_manager() : nullptr;
    if (!manager) {
      OVRIN_WARN(kAgentApiLogTarget,
                 "MCP servers are configured but no MCP client is available — skipping them");
    } else {
      // One server at a time, in the configuration's order.
      for (const McpServerConfig& server : servers) {
        // Disabled servers are never registered, so they do not appear in list_configs and do not
        // block a session server of the same name.
        if (!server.enabled) continue;
        // register_server consumes its argument, while server.name is still needed for connect.
        McpServerConfig copy = server;
        co_await manager->register_server(std::move(copy));
        // A failed connection is only logged; the server stays registered and the loop moves on.
        auto connected = co_await manager->connect(server.name);
        if (!connected) {
          OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
              .field("server", server.name)
              .field("error", connected.error().long_form())
              .message("Failed to connect to MCP server — skipping");
        }
      }
      // The tool list is taken once, after every connection attempt. global_mcp_ is set only here,
      // so it is non-null only when servers are configured and a manager was made.
      agent->global_mcp_tools_ = co_await manager->get_all_tools();
      agent->global_mcp_ = std::move(manager);
    }
  }

  // Built-in skills first, so a directory's skill of the same name replaces one.
  SkillRegistryHandle skills = SkillRegistry::with_builtins();
  // Each directory's failures come back as warning lines and are kept for sessions to report; a
  // bad directory does not fail creation.
  for (const std::filesystem::path& dir : code_config.skill_dirs) {
    for (std::string& line :
         co_await load_skill_dir(skills, dir, "Failed to load skills from directory — skipping"))
      agent->skill_warnings_.push_back(std::move(line));
  }
  // The skills become part of the base loop configuration that sessions start from.
  agent->agent_config_.skill_registry = std::move(skills);
  co_return agent;
}

Result<std::shared_ptr<Agent>, CodeError> Agent::create_blocking(std::string config_source,
                                                                 AgentServices services) {
  return wait_for(create(std::move(config_source), std::move(services)));
}

// Returns a copy taken under the lock, so callers never hold a reference to a value that
// refresh_mcp_tools may replace.
McpServerTools Agent::global_mcp_tools() const {
  std::lock_guard lock(global_mcp_tools_mu_);
  return global_mcp_tools_;
}

// Without a global manager there is nothing to refresh.
rt::Task<void> Agent::refresh_mcp_tools() const {
  if (!global_mcp_) co_return;
  co_await global_mcp_->refresh_tools();
  // Both awaits run outside the lock; only the final swap is guarded, so the mutex is never held
  // across a suspension.
  McpServerTools tools = co_await global_mcp_->get_all_tools();
  std::lock_guard lock(global_mcp_tools_mu_);
  global_mcp_tools_ = std::move(tools);
}

rt::Task<Agent::SessionMcp> Agent::connect_session_mcp_servers(
    McpManagerHandle session_manager) const {
  // Starts with the session's manager and no refusals.
  SessionMcp out{session_manager, {}};
  std::set<std::string> global_names;
  if (global_mcp_) {
    // The global names come from the agent's manager.
    std::vector<McpServerConfig> global = co_await global_mcp_->list_configs();
    for (const McpServerConfig& c : global) global_names.insert(c.name);
  }
  std::vector<McpServerConfig> own = co_await session_manager->list_configs();
  for (const McpServerConfig& c : own) {
    // A session never takes over a global server's name: its tools would shadow the global
    // ones for this session only.
    if (global_names.contains(c.name)) {
      OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
          .field("server", c.name)
          .message("Session-level MCP server has the name of a global server — refused");
      // For example, a global "git" and a session "git" leave "git" in refused, and the session's
      // "git" is never connected.
      out.refused.insert(c.name);
      continue;
    }
    // A connection failure is logged but not counted as refused; the remaining servers are still
    // tried.
    auto connected = co_await session_manager->connect(c.name);
    if (!connected) {
      OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
          .field("server", c.name)
          .field("error", connected.error().long_form())
          .message("Failed to connect session-level MCP server — skipping");
    }
  }
  co_return out;
}

// Resolves the per-session model and MCP manager. texts only picks the wording of the override
// errors: Session adds an example and " in config", Resume does not.
rt::Task<Result<Agent::Prepared, CodeError>> Agent::prepare(SessionOptions options,
                                                            OverrideTexts texts) const {
  Prepared p;
  if (options.model) {
    const std::string& name = *options.model;
    auto split = split_model_name(name);
    if (!split) {
      co_return unexpected(internal(texts == OverrideTexts::Session
                                        ? "model format must be 'provider/model' (e.g., "
                                          "'openai/gpt-4o')"
                                        : "model format must be 'provider/model'"));
    }
    const auto [provider, model_id] = *split;
    std::string not_found = "provider '" + std::string(provider) + "' or model '" +
                            std::string(model_id) + "' not found";
    if (texts == OverrideTexts::Session) not_found += " in config";
    // The lookup returns a result holding an optional: an error is kept as the cause, and an empty
    // value means no such provider or model.
    auto found = code_config_->find_model(provider, model_id);
    if (!found) co_return unexpected(internal(std::move(not_found), found.error()));
    if (!*found) co_return unexpected(internal(std::move(not_found)));
    LlmConfig llm = std::move(**found);
    // Temperature and thinking budget are applied only to the override's copy of the model
    // configuration.
    if (options.temperature) llm.temperature = options.temperature;
    if (options.thinking_budget) llm.thinking_budget = options.thinking_budget;
    // Each override gets its own client, sharing the agent's HTTP pool.
    p.client = create_llm_client(std::move(llm), *http_clients_);
  } else {
    // Without a model override these parameters are dropped with a warning, and the agent's shared
    // client is reused.
    if (options.temperature || options.thinking_budget) {
      OVRIN_WARN(kAgentApiLogTarget,
                 "temperature/thinking_budget set without model override — these will be "
                 "ignored. Use with_model() to apply LLM parameter overrides.");
    }
    p.client = llm_client_;
  }

  // The session's manager is connected first. Then options point at the global manager when there
  // is one, so the session's own servers stay reachable only through session_mcp.manager.
  if (options.mcp_manager) {
    McpManagerHandle own = std::move(options.mcp_manager);
    p.session_mcp = co_await connect_session_mcp_servers(own);
    // The session lists the global servers through the agent's manager and its own through
    // the one it owns.
    options.mcp_manager = global_mcp_ ? global_mcp_ : own;
  } else if (global_mcp_) {
    // With no session manager, a global one is passed on if present; otherwise the options keep
    // none.
    options.mcp_manager = global_mcp_;
  }
  p.options = std::move(options);
  co_return std::move(p);
}

rt::Task<Result<SessionHandle, CodeError>> Agent::session_async(
    std::string workspace, std::optional<SessionOptions> options) const {
  // Absent options mean all defaults.
  SessionOptions given = options ? std::move(*options) : SessionOptions{};
  auto prepared = co_await prepare(std::move(given), OverrideTexts::Session);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  co_return co_await build_session(std::move(workspace), std::move(prepared->client),
                                   std::move(prepared->options),
                                   std::move(prepared->session_mcp));
}

Result<SessionHandle, CodeError> Agent::session(std::string workspace,
                                                std::optional<SessionOptions> options) const {
  return wait_for(session_async(std::move(workspace), std::move(options)));
}

rt::Task<Result<SessionHandle, CodeError>> Agent::resume_session_async(
    std::string session_id, SessionOptions given) const {
  // A store that could not be made is only warned about; the missing store then fails below with a
  // clearer message.
  RecordedStore recorded = co_await open_recorded_store(std::move(given));
  if (recorded.error) {
    OVRIN_WARN(kAgentApiLogTarget, "Failed to create file session store: {}",
               recorded.error->to_string());
  }
  SessionOptions options = std::move(recorded.options);
  if (!options.session_store) {
    co_return unexpected(
        CodeError::session("resume_session requires a session_store in SessionOptions"));
  }
  // load returns a result holding an optional: an error gives "Failed to load session", and an
  // empty value gives "Session not found".
  auto loaded = co_await options.session_store->load(session_id);
  if (!loaded) {
    co_return unexpected(CodeError::session("Failed to load session " + session_id + ": " +
                                            loaded.error().to_string()));
  }
  if (!*loaded) co_return unexpected(CodeError::session("Session not found: " + session_id));
  SessionData stored = std::move(**loaded);

  // The stored id is set before prepare, so the rebuilt session keeps its old id.
  options.session_id = stored.id;
  auto prepared = co_await prepare(std::move(options), OverrideTexts::Resume);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  // The workspace comes from the stored configuration, not from the caller's options.
  auto session = co_await build_session(std::move(stored.config.workspace),
                                        std::move(prepared->client),
                                        std::move(prepared->options),
                                        std::move(prepared->session_mcp));
  // Only a successful build gets the stored messages, creation time and usage and cost totals
  // written back.
  if (!session) co_return unexpected(std::move(session).error());
  (*session)->replace_history(std::move(stored.messages));
  // The reopened session goes on counting from what it had saved.
  (*session)->created_at_ = stored.created_at;
  (*session)->totals_ = std::make_shared<RunTotals>(stored.total_usage, stored.total_cost);
  co_return std::move(*session);
}

Result<SessionHandle, CodeError> Agent::resume_session(std::string session_id,
                                                       SessionOptions options) const {
  return wait_for(resume_session_async(std::move(session_id), std::move(options)));
}

}  // namespace ovrin::code
