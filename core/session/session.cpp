/*
 * Builds a Session from the agent's shared state and one set of session options, and defines the
 * session's few out-of-line members. build_session first refuses a sandbox config that has no
 * sandbox handle. It then fills the new session in a fixed order: tools and parsers, agent
 * definitions and sub-agent tools, MCP tools, prompt slots, skills and plugins, memory, hooks, the
 * event channel and tool context, the lane queue, the session stores, scheduler commands, model
 * resolution and MCP managers. Optional parts that cannot be made do not stop the build; each
 * failure becomes a line of init_warning. The destructor cancels the session's ended_ token and
 * hands the session's own MCP manager to a detached disconnect task.
 */
#include "core/session/session.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/agent/skill_tool.hpp"
#include "core/commands/builtin_commands.hpp"
#include "core/config/model_resolution.hpp"
#include "core/hooks/vesk_hook_executor.hpp"
#include "core/llm/factory.hpp"
#include "core/session/agent.hpp"
#include "core/session/subagent_launcher.hpp"
#include "core/tools/builtin/task.hpp"
#include "core/session/skill_setup.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/store/file_session_store.hpp"
#include "core/tools/builtin/builtin_set.hpp"
#include "platform/base/uuid.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// The task holds its own manager handle, so the manager stays alive until disconnect_all finishes,
// even after the session is gone.
rt::Task<void> disconnect_in_background(McpManagerHandle manager) {
  co_await manager->disconnect_all();
}

// The canonical form without a verbatim "\\?\" prefix, or the path as given.
fs::path resolve_workspace(const std::string& given) {
  // The error_code overload of fs::canonical does not throw; a path that cannot be resolved (for
  // example one that does not exist) comes back exactly as given.
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(given), ec);
  if (ec) return fs::path(given);
  std::string text = canonical.string();
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // For example "\\?\C:\work" becomes "C:\work"; any other canonical path is returned unchanged.
  if (text.starts_with(kVerbatim)) return fs::path(text.substr(kVerbatim.size()));
  return canonical;
}


// No extra text gives the section alone; otherwise the two are joined by a blank line, so "A" and
// "B" give "A\n\nB".
std::string append_section(const std::optional<std::string>& extra, std::string section) {
  if (!extra) return section;
  return *extra + "\n\n" + section;
}

// The workspace's AGENTS.md joins the `extra` slot; a missing, unreadable or blank file leaves
// it as it was.
void add_project_instructions(const fs::path& workspace, SystemPromptSlots& slots) {
  const fs::path path = workspace / "AGENTS.md";
  std::error_code ec;
  // A missing path or a directory named AGENTS.md returns here without logging.
  if (!fs::is_regular_file(path, ec)) return;
  auto content = ovrin::fs::read_utf8_file(path);
  if (!content) {
    OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
        .field("path", display_path(path))
        .field("error", content.error())
        .message("Failed to read AGENTS.md — skipping");
    return;
  }
  // A file holding only whitespace counts as blank.
  if (text::trim(*content).empty()) {
    OVRIN_LOG(log::Level::Debug, kAgentApiLogTarget)
        .field("path", display_path(path))
        .message("AGENTS.md exists but is empty — skipping");
    return;
  }
  OVRIN_LOG(log::Level::Info, kAgentApiLogTarget)
      .field("path", display_path(path))
      .message("Auto-loaded AGENTS.md from workspace root");
  // The heading goes above the file's content, and the whole section lands after any extra text
  // already in the slot.
  slots.extra = append_section(slots.extra, "# Project Instructions (AGENTS.md)\n\n" + *content);
}

void load_plugins(const SessionOptions& options, const PluginContext& context,
                  ToolRegistry& registry) {
  // Plugins load in the options' order, and null handles are skipped.
  for (const PluginHandle& plugin : options.plugins) {
    if (!plugin) continue;
    const std::string name = plugin->name();
    OVRIN_INFO(kAgentApiLogTarget, "Loading plugin '{}' v{}", name, plugin->version());
    auto loaded = plugin->load(registry, context);
    // A plugin that fails to load is logged and skipped together with its skills; later plugins
    // still load.
    if (!loaded) {
      OVRIN_ERROR(kAgentApiLogTarget, "Plugin '{}' failed to load: {}", name,
                  loaded.error().long_form());
      continue;
    }
    // Without a skill registry in the context, a plugin's skills are not registered anywhere.
    if (!context.skill_registry) continue;
    for (SkillHandle& skill : plugin->skills()) {
      if (!skill) continue;
      OVRIN_DEBUG(kAgentApiLogTarget, "Plugin '{}' registered skill '{}'", name, skill->name);
      context.skill_registry->register_skill(std::move(skill));
    }
  }
}

// The prices of the "provider/model" entry the session talks to; zero when not listed.
ModelCost model_prices(const CodeConfig& config, std::string_view model_name) {
  // A name that does not split into provider and model gives zero prices. For "acme/big" the
  // provider named "acme" is searched for a model with id "big".
  auto split = split_model_name(model_name);
  if (!split) return {};
  for (const ProviderConfig& provider : config.providers) {
    if (provider.name != split->first) continue;
    for (const ModelConfig& model : provider.models) {
      if (model.id == split->second) return model.cost;
    }
    break;  // only the first provider of a name counts, as in model resolution
  }
  return {};
}

}  // namespace

// ended_ is the token the sub-agent launcher received in build_session. Cancelling it comes before
// the MCP disconnect, which the destructor cannot await and so spawns detached.
Session::~Session() {
  ended_.cancel();
  if (session_mcp_manager_) rt::spawn(disconnect_in_background(std::move(session_mcp_manager_)));
}

// A receiver gets only the events sent after this call.
rt::broadcast::Receiver<AgentEvent> Session::subscribe_events() const {
  return tool_context_.event_broadcaster->subscribe();
}

std::vector<Message> Session::history() const {
  // A shared lock lets readers copy the history concurrently; replace_history takes the exclusive
  // lock.
  std::shared_lock lock(history_mu_);
  return history_;
}

void Session::replace_history(std::vector<Message> messages) {
  std::unique_lock lock(history_mu_);
  history_ = std::move(messages);
}

// The count is taken from the loaded vector, whose size does not change when its definitions are
// moved into the registry. The method is const but still adds to the registry that agent_registry_
// points to.
std::size_t Session::register_agent_dir(const fs::path& dir) const {
  std::vector<AgentDefinition> loaded = AgentRegistry::load_from_dir(dir);
  for (AgentDefinition& d : loaded) {
    OVRIN_LOG(log::Level::Info, kAgentApiLogTarget)
        .field("session_id", session_id_)
        .field("agent", d.name)
        .field("dir", display_path(dir))
        .message("Dynamically registered agent");
    agent_registry_->register_agent(std::move(d));
  }
  return loaded.size();
}

// The directory is moved out and reset, so the returned options no longer ask for a file store. On
// success the new store overwrites any session_store the caller had set. On failure the options
// come back unchanged apart from the directory, together with the error.
rt::Task<Agent::RecordedStore> Agent::open_recorded_store(SessionOptions options) {
  if (!options.file_session_store_dir) co_return RecordedStore{std::move(options), std::nullopt};
  fs::path dir = std::move(*options.file_session_store_dir);
  options.file_session_store_dir.reset();
  auto store = co_await FileSessionStore::create(std::move(dir));
  if (!store) co_return RecordedStore{std::move(options), std::move(store).error()};
  options.session_store = std::move(*store);
  co_return RecordedStore{std::move(options), std::nullopt};
}

void Session::add_init_warning(std::string line) {
  OVRIN_WARN(kAgentApiLogTarget, "{}", line);
  // The first line becomes the warning, and later lines follow after a newline, so "a" then "b"
  // gives "a\nb".
  init_warning_ = init_warning_ ? *init_warning_ + "\n" + line : std::move(line);
}

rt::Task<Result<SessionHandle, CodeError>> Agent::build_session(std::string workspace_arg,
                                                                LlmClientHandle llm_client,
                                                                SessionOptions options,
                                                                SessionMcp session_mcp) const {
  // Refused before anything is built: bash must never fall back to the host.
  if (options.sandbox_config && !options.sandbox_handle) {
    // This check runs before any Session is allocated.
    co_return unexpected(CodeError::session(
        "sandbox_config is set but no sandbox_handle was provided — refusing to run bash "
        "commands outside the sandbox"));
  }

  // s is a shared_ptr from this point because the sub-agent launcher below receives s itself.
  std::shared_ptr<Session> s(new Session());
  s->workspace_ = resolve_workspace(workspace_arg);
  const std::string workspace = s->workspace_.string();

  // Built-in tools and "batch"; logged arguments masked as the answers are.
  ToolExecutorOptions executor_options;
  executor_options.definition_pool = definition_pool_;
  executor_options.shared_tools = shared_tools_;
  if (SecurityProviderHandle security = options.security_provider) {
    // The redactor captures the security handle, which keeps the provider alive for as long as the
    // executor keeps the lambda.
    executor_options.redactor = [security](std::string_view text) {
      return security->sanitize_output(text);
    };
  }
  s->tool_executor_ = ToolExecutor::create(workspace, std::move(executor_options));
  ToolRegistry& registry = *s->tool_executor_->registry();

  const AgenticSearchConfig agentic_search =
      code_config_->agentic_search.value_or(AgenticSearchConfig{});
  const AgenticParseConfig agentic_parse =
      code_config_->agentic_parse.value_or(AgenticParseConfig{});
  const DefaultParserConfig default_parser =
      code_config_->default_parser.value_or(DefaultParserConfig{});

  // The options' registry as it is, else the plain-text and default parsers: the agent's, unless
  // an OCR provider or a plugin (which may add parsers) needs a registry of the session's own.
  std::shared_ptr<DocumentParserRegistry> parsers = options.document_parser_registry;
  // For example, with no registry, no OCR provider and no plugins, the agent's default_parsers_ is
  // shared; with an OCR provider, with_default_parser builds a fresh registry.
  if (!parsers && !options.ocr_provider && options.plugins.empty()) parsers = default_parsers_;
  if (!parsers) parsers = with_default_parser(default_parser, options.ocr_provider);

  // A failure here only logs a warning; the build goes on without those tools.
  if (Result<void, GeneralError> added = register_agentic_tools(
          registry, llm_client, agentic_search.enabled, agentic_parse.enabled);
      !added) {
    OVRIN_WARN(kAgentApiLogTarget, "{}", added.error().message());
  }

  if (code_config_->search) registry.set_search_config(*code_config_->search);
  registry.set_agentic_search_config(agentic_search);
  registry.set_agentic_parse_config(agentic_parse);
  registry.set_default_parser_config(default_parser);
  registry.set_document_parsers(parsers);

  // Agent definitions: the built-ins, then the configuration's directories, then the options'.
  {
    std::vector<fs::path> agent_dirs = code_config_->agent_dirs;
    // The configuration's directories come first, with the options' directories appended after
    // them.
    agent_dirs.insert(agent_dirs.end(), options.agent_dirs.begin(), options.agent_dirs.end());
    s->agent_registry_ = AgentRegistry::with_dirs(agent_dirs);
  }
  {
    // The sub-agent tools offer the MCP tools of the managers whose tools this session offers.
    std::vector<McpManagerHandle> mcp_sources;
    if (options.mcp_manager) mcp_sources.push_back(options.mcp_manager);
    // When the options and the session name the same manager, it is listed only once.
    if (session_mcp.manager && session_mcp.manager != options.mcp_manager)
      mcp_sources.push_back(session_mcp.manager);
    // The launcher gets the session's ended_ token, the one the destructor cancels.
    register_task_tools(registry, std::make_shared<SubagentLauncher>(
                                      workspace, s->agent_registry_, llm_client,
                                      std::move(mcp_sources), s, s->ended_));
  }

  // MCP tools: the global servers' from the agent's cached list, the session's own from its
  // manager; a name that shadows a built-in tool is refused by the registry.
  if (options.mcp_manager || session_mcp.manager) {
    std::vector<std::pair<McpManagerHandle, McpServerTools>> sources;
    if (options.mcp_manager) {
      // The global manager's tools come from the agent's cached list; any other manager is queried
      // with get_all_tools.
      if (options.mcp_manager == global_mcp_) {
        sources.emplace_back(global_mcp_, global_mcp_tools());
      } else {
        McpServerTools listed = co_await options.mcp_manager->get_all_tools();
        sources.emplace_back(options.mcp_manager, std::move(listed));
      }
    }
    if (session_mcp.manager && session_mcp.manager != options.mcp_manager) {
      McpServerTools listed = co_await session_mcp.manager->get_all_tools();
      sources.emplace_back(session_mcp.manager, std::move(listed));
    }
    for (auto& [manager, tools] : sources) {
      // Grouping by server (ordered by server name) means wrap_tools runs once per server with all
      // of that server's tools.
      std::map<std::string, std::vector<McpTool>> by_server;
      for (auto& [server, tool] : tools) {
        // Only the session manager's refused servers are filtered out; the options' manager keeps
        // all of its servers.
        if (manager == session_mcp.manager && session_mcp.refused.contains(server)) continue;
        by_server[server].push_back(std::move(tool));
      }
      for (auto& [server, list] : by_server) {
        for (ToolHandle& tool : manager->wrap_tools(server, std::move(list)))
          registry.register_tool(std::move(tool));
      }
    }
  }

  // What the model is offered; plugin tools and the Skill tool come later and reach it through
  // the per-run refresh of the definitions.
  ToolDefinitions definitions = registry.definitions();

  // Slots given in the options replace the agent's slots whole rather than merging with them.
  SystemPromptSlots slots =
      options.prompt_slots ? *options.prompt_slots : agent_config_.prompt_slots;
  add_project_instructions(s->workspace_, slots);

  // The session's own registry: the agent's skills, then the options' registry and directories.
  SkillRegistryHandle skills = agent_config_.skill_registry ? agent_config_.skill_registry->fork()
                                                            : SkillRegistry::with_builtins();
  if (options.skill_registry) {
    for (SkillHandle& skill : options.skill_registry->list()) skills->register_skill(std::move(skill));
  }
  // Warnings arrive in order: the agent's skill lines, then the options' lines, then one per
  // failed skill directory.
  for (const std::string& line : skill_warnings_) s->add_init_warning(line);
  for (const std::string& line : options.skill_warnings) s->add_init_warning(line);
  for (const fs::path& dir : options.skill_dirs) {
    for (std::string& line :
         co_await load_skill_dir(skills, dir, "Failed to load session skill dir — skipping"))
      s->add_init_warning(std::move(line));
  }

  // Plugins run after the session's skill registry is filled and before its prompt section is
  // built, so plugin skills are included in that section.
  if (!options.plugins.empty()) {
    PluginContext context{llm_client_, parsers, skills};
    load_plugins(options, context, registry);
  }

  if (std::string section = skills->system_prompt_section(); !section.empty())
    slots.extra = append_section(slots.extra, std::move(section));

  // The options' memory store, else the file memory store of file_memory_dir; the configured
  // memory section sets the short-term bound and pruning.
  memory::MemoryStoreHandle memory_store = options.memory_store;
  // A store given in the options wins. The file store is opened only when none is given, and if it
  // cannot be opened the session has no memory and gets a warning.
  if (!memory_store && options.file_memory_dir) {
    auto opened = co_await memory::FileMemoryStore::open(*options.file_memory_dir);
    if (opened) {
      memory_store = std::move(*opened);
    } else {
      s->add_init_warning("Failed to create file memory store: " + opened.error().chain());
    }
  }
  if (memory_store) {
    s->memory_ = AgentMemory::create(std::move(memory_store),
                                     code_config_->memory.value_or(MemoryConfig{}));
  }
  LoopMemoryHandle memory = s->memory_;

  s->config_ = derive_session_config(agent_config_, options,
                                     {std::move(definitions), std::move(slots), skills, memory});

  // The harness the options name takes the place of any hook executor. One that cannot be
  // reached leaves the session without a harness, said on standard error at once and as a line
  // of init_warning after the stores' lines.
  std::optional<std::string> harness_warning;
  if (options.vesk_transport) {
    // On success the harness overwrites options.hook_executor, which is copied into hook_executor_
    // further down.
    auto harness = co_await VeskHookExecutor::create(std::move(*options.vesk_transport));
    if (harness) {
      options.hook_executor = std::move(*harness);
    } else {
      const std::string why = harness.error().to_string() + " \u2014 continuing without VESK";
      std::fputs(("ovrin-code: failed to create VESK executor: " + why + "\n").c_str(), stderr);
      harness_warning = "Failed to create VESK executor: " + why;
    }
  }

  s->client_slot_->set(std::move(llm_client));
  s->hook_engine_ = std::make_shared<HookEngine>();
  s->hook_executor_ = options.hook_executor;
  // run_hooks is called only after hook_engine_ and hook_executor_ are set, and the Skill tool
  // gets a copy of the config carrying its result.
  AgentConfig skill_config = s->config_;
  skill_config.hook_executor = s->run_hooks();
  registry.register_builtin(std::make_shared<SkillTool>(std::move(skill_config), skills,
                                                        s->client_slot_, s->tool_executor_));

  // Only receivers subscribed later get the session's events; the first one goes at once.
  std::optional<rt::broadcast::Sender<AgentEvent>> events_tx;
  {
    auto channel = rt::broadcast::channel<AgentEvent>(kSessionEventCapacity);
    events_tx.emplace(std::move(channel.first));
  }

  // ToolContext::create replaces the whole context, so each setting below must come after it.
  s->tool_context_ = ToolContext::create(workspace);
  if (code_config_->search) s->tool_context_.search_config = *code_config_->search;
  s->tool_context_.agentic_search_config = agentic_search;
  s->tool_context_.agentic_parse_config = agentic_parse;
  s->tool_context_.default_parser_config = default_parser;
  s->tool_context_.event_broadcaster = std::move(events_tx);
  s->tool_context_.document_parsers = parsers;

  if (options.sandbox_handle) {
    // The sandbox goes to both the registry and the tool context.
    registry.set_sandbox(options.sandbox_handle);
    s->tool_context_.sandbox = options.sandbox_handle;
  }

  // The id is fixed here, before the lane queue, which is given the id for its task ids.
  s->session_id_ = options.session_id ? *options.session_id : uuid_v4();

  // The queue reports on the session's own event channel; its task ids name the session.
  if (options.queue_config) {
    // The queue reports on the broadcaster set a few lines above; it is started before the session
    // stores it.
    Result<SessionLaneQueueHandle, GeneralError> queue = co_await create_session_lane_queue(
        *options.queue_config, s->session_id_, *s->tool_context_.event_broadcaster);
    if (queue) {
      (*queue)->start();
      s->lane_queue_ = std::move(*queue);
    } else {
      s->add_init_warning("Failed to create session lane queue: " + queue.error().message());
    }
  }

  // open_recorded_store takes the options by value, so they are moved back in because the code
  // below still reads them.
  RecordedStore recorded = co_await open_recorded_store(std::move(options));
  options = std::move(recorded.options);
  if (recorded.error) {
    s->add_init_warning("Failed to create file session store: " + recorded.error->to_string());
  }
  std::optional<CodeError> sessions_dir_error;
  // A store in the options (including the file store just opened) wins over sessions_dir, which is
  // tried only without one.
  if (options.session_store) {
    s->session_store_ = options.session_store;
  } else if (code_config_->sessions_dir) {
    auto store = co_await FileSessionStore::create(*code_config_->sessions_dir);
    if (store) {
      s->session_store_ = std::move(*store);
    } else {
      s->add_init_warning("Failed to create session store from sessions_dir: " +
                          store.error().to_string());
      sessions_dir_error = std::move(store).error();
    }
  }
  // A store made after all (sessions_dir) takes the saves; without one, the first store that
  // could not be made says why.
  if (!s->session_store_) {
    // When both stores failed, the recorded store's error is kept and sessions_dir's error is
    // dropped.
    s->session_store_error_ =
        recorded.error ? std::move(recorded.error) : std::move(sessions_dir_error);
  }
  // The harness line is added here so that it comes after the stores' warning lines.
  if (harness_warning) s->add_init_warning(std::move(*harness_warning));
  for (const McpServerConfig& server : code_config_->mcp_servers) {
    if (!server.unreadable_oauth) continue;
    s->add_init_warning("Unreadable MCP OAuth settings ignored for server '" + server.name +
                        "' (" + *server.unreadable_oauth + "): it connects without a token");
  }

  {
    // The scheduler and its fire receiver come from one create call; only its commands go into the
    // new command registry.
    auto [scheduler, fired] = CronScheduler::create();
    s->commands_ = std::make_shared<CommandRegistry>();
    for (SlashCommandHandle& c : scheduler_commands(scheduler))
      s->commands_->register_command(std::move(c));
    s->scheduler_ = std::move(scheduler);
    s->fired_ = std::make_shared<ScheduledFireReceiver>(std::move(fired));
  }
  // The lambda keeps its own copies of the config and HTTP client handles. "acme/big" looks up
  // model "big" of provider "acme"; a name without a provider gives the format error, and a lookup
  // that fails or finds nothing gives the not-found error.
  s->resolve_model_ = [config = code_config_, http = http_clients_](
                          std::string_view name) -> Result<Session::ResolvedModel, std::string> {
    auto split = split_model_name(name);
    if (!split) return unexpected(std::string("model format must be 'provider/model'"));
    auto found = config->find_model(split->first, split->second);
    if (!found || !*found) {
      return unexpected("provider '" + std::string(split->first) + "' or model '" +
                        std::string(split->second) + "' not found in config");
    }
    return Session::ResolvedModel{create_llm_client(std::move(**found), *http),
                                  model_prices(*config, name)};
  };

  if (options.model) {
    s->model_name_ = *options.model;
  } else {
    s->model_name_ = code_config_->default_model.value_or("unknown");
  }
  // Prices follow the chosen name, so a name not in the configuration gets zero prices.
  s->prices_ = model_prices(*code_config_, s->model_name_);

  // The options' manager wins, then the agent's global manager, then one made by the services
  // hook; with none of these mcp_manager_ stays unset.
  if (options.mcp_manager) {
    s->mcp_manager_ = options.mcp_manager;
  } else if (global_mcp_) {
    s->mcp_manager_ = global_mcp_;
  } else if (services_.make_mcp_manager) {
    s->mcp_manager_ = services_.make_mcp_manager();
  }
  // The destructor disconnects this manager.
  s->session_mcp_manager_ = std::move(session_mcp.manager);

  s->auto_save_ = options.auto_save;
  co_return s;
}

}  // namespace ovrin::code
