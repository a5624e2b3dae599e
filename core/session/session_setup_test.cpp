/*
 * Tests how an Agent opens and resumes sessions: what a new Session holds after set-up, how
 * SessionOptions builders record or clamp settings, and how facilities that cannot be built become
 * log lines or init_warning lines instead of errors. Most tests build an agent from HCL text with
 * make_agent. They then call session() or resume_session inside on_plain_thread, because the
 * blocking set-up is refused on a runtime worker, as the last test shows. Stores are made with
 * rt::block_on before use, and log output is read through a CaptureSink whose filter picks the
 * agent_api target and level. FailingStore, ToolPlugin and NoSandbox supply a failing load, a
 * plugin that registers a tool and then fails, and a sandbox that returns empty output.
 */
#include "core/session/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/store/store_test_support.hpp"
#include "core/agent/agent_loop.hpp"
#include "core/session/agent.hpp"
#include "core/session/session_options.hpp"
#include "core/session/setup_test_support.hpp"
#include "core/store/file_session_store.hpp"
#include "core/store/memory_session_store.hpp"
#include "platform/base/uuid.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;

// The built-in tools of a session, the sub-agent tools among them.
const std::set<std::string> kBuiltinTools = {
    "read", "write", "edit", "patch", "bash", "grep", "glob", "git_worktree", "ls", "batch",
    "web_fetch", "web_search", "agentic_search", "agentic_parse", "task", "parallel_task",
    "run_team"};

// What every session's extra slot ends with: the built-in skills' section.
std::string with_skills(std::optional<std::string> extra) {
  // The section comes from a fresh registry of built-in skills only, so the expected text fits
  // sessions that add no skills of their own.
  const std::string section = SkillRegistry::with_builtins()->system_prompt_section();
  // For extra "X" the expected slot is "X\n\n" followed by the section; for nullopt it is the
  // section alone, which is how the blank and directory cases of ProjectInstructionsFile are
  // checked.
  return extra ? *extra + "\n\n" + section : section;
}

// A set makes the comparisons ignore the order of the definitions.
std::set<std::string> names_of(std::span<const ToolDefinition> defs) {
  std::set<std::string> out;
  for (const ToolDefinition& d : defs) out.insert(d.name);
  return out;
}

// ADD_FAILURE records the error without stopping the test; the null return lets the caller's
// ASSERT_TRUE(agent) end it.
AgentHandle make_agent(const std::string& source, AgentServices services = {}) {
  auto agent = Agent::create_blocking(source, std::move(services));
  if (!agent) ADD_FAILURE() << agent.error().to_string();
  return agent ? *agent : nullptr;
}

// Opens the session on a thread outside the runtime, as a Python caller does.
Result<SessionHandle, CodeError> open(const Agent& agent, const fs::path& workspace,
                                      std::optional<SessionOptions> options = std::nullopt) {
  // The Result is built in place on the other thread and dereferenced only after on_plain_thread
  // returns, so that call must have finished running the lambda by then.
  std::optional<Result<SessionHandle, CodeError>> out;
  on_plain_thread([&] { out.emplace(agent.session(workspace.string(), std::move(options))); });
  return std::move(*out);
}

// The default path: an agent with only sessions_dir set, a workspace holding AGENTS.md, and no
// options.
TEST(SessionSetup, OnAWorkspaceWithProjectInstructionsAndASessionsDirectory) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  // The leading spaces and trailing newline survive into the prompt, as the expected instructions
  // text below shows.
  dir.write("ws/AGENTS.md", "  Use tabs.\n");
  const fs::path sessions = dir.path() / "state" / "sessions";
  // The sessions path does not exist yet, so set-up itself must create it.
  AgentHandle agent = make_agent(agent_hcl("sessions_dir = \"" + sessions.string() + "\"\n"));
  ASSERT_TRUE(agent);

  auto s = open(*agent, ws);
  ASSERT_TRUE(s) << s.error().to_string();
  const Session& session = **s;
  EXPECT_EQ(session.workspace(), ws);
  // Without a session_id option, a fresh v4 uuid is the id.
  EXPECT_TRUE(is_uuid_v4(session.session_id())) << session.session_id();
  // No model option: the session uses the agent's default model and the very same client object,
  // compared by pointer.
  EXPECT_EQ(session.model_name(), "openai/gpt-4o");
  EXPECT_EQ(session.llm_client(), agent->llm_client());
  // Nothing failed to build, so there is no warning text at all.
  EXPECT_FALSE(session.init_warning());

  // The project instructions, untrimmed, in `extra`, and so in the assembled system prompt.
  const std::string instructions = "# Project Instructions (AGENTS.md)\n\n  Use tabs.\n";
  EXPECT_EQ(session.config().prompt_slots.extra, with_skills(instructions));
  // A loop built from the session's parts gives the prompt exactly as it would be assembled for
  // the model.
  AgentLoop loop(session.config(), session.tool_context(), session.llm_client(),
                 session.tool_executor(), session.lane_queue());
  const std::string prompt = loop.base_system_prompt();
  // Only the first 40 characters of the default prompt are compared, so the check holds however
  // the rest is assembled.
  EXPECT_TRUE(prompt.starts_with(std::string(default_system_prompt()).substr(0, 40)));
  EXPECT_NE(prompt.find(instructions), std::string::npos) << prompt;

  // The built-in tools and batch, offered to the model and registered; then the Skill tool.
  EXPECT_EQ(names_of(session.config().tools), kBuiltinTools);
  std::set<std::string> registered = kBuiltinTools;
  registered.insert("Skill");
  EXPECT_EQ(names_of(session.tool_executor()->registry()->definitions()), registered);

  // The file store of sessionsDir, its directory created.
  auto store = std::dynamic_pointer_cast<const FileSessionStore>(session.session_store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->dir(), sessions);
  // stat returning 0 and S_ISDIR prove the directory exists on disk, not only as a path in the
  // store object.
  struct stat st {};
  ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The tool contexts carry the default tool settings and the session's event channel.
  EXPECT_EQ(session.tool_context().workspace, ws);
  // Equality with default-constructed configs shows that no tool settings came from the agent HCL.
  EXPECT_EQ(session.tool_context().agentic_search_config, AgenticSearchConfig{});
  EXPECT_EQ(session.tool_context().default_parser_config, DefaultParserConfig{});
  EXPECT_FALSE(session.tool_context().search_config);
  EXPECT_EQ(session.tool_executor()->registry()->context().agentic_parse_config,
            AgenticParseConfig{});
  ASSERT_TRUE(session.tool_context().event_broadcaster);

  // 50 is what set-up yields when neither the HCL here nor the options set a round limit.
  EXPECT_EQ(session.config().max_tool_rounds, 50u);
  // No queue, memory or auto-save was configured, so each stays off.
  EXPECT_EQ(session.lane_queue(), nullptr);
  EXPECT_EQ(session.memory(), nullptr);
  EXPECT_TRUE(session.history().empty());
  EXPECT_FALSE(session.auto_save());
}

// Checks which parser registry each session's contexts point at, and that a tool switched off in
// the HCL is not offered.
TEST(SessionSetup, DocumentParsersAndAgenticTools) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  dir.write("ws/x.txt", "x");
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  // No registry in the options: the plain-text and default parsers, in both contexts.
  auto s = open(*agent, ws);
  ASSERT_TRUE(s) << s.error().to_string();
  std::shared_ptr<DocumentParserRegistry> built = (*s)->tool_context().document_parsers;
  ASSERT_NE(built, nullptr);
  // Two parsers, the default one second, at index 1.
  ASSERT_EQ(built->parsers().size(), 2u);
  EXPECT_EQ(built->parsers()[1]->name(), "default-parser");
  // The executor's registry context holds the same registry pointer as the session's tool context.
  EXPECT_EQ((*s)->tool_executor()->registry()->context().document_parsers, built);
  // Another plain session of the agent reads through the same parsers.
  auto again = open(*agent, ws);
  ASSERT_TRUE(again);
  // Pointer equality: plain sessions share one registry rather than each building its own.
  EXPECT_EQ((*again)->tool_context().document_parsers, built);
  // The options' registry is used as it is.
  auto own = std::make_shared<DocumentParserRegistry>();
  SessionOptions options;
  options.document_parser_registry = own;
  auto with_own = open(*agent, ws, options);
  ASSERT_TRUE(with_own);
  // The options' shared_ptr is kept as given, not copied into a new registry.
  EXPECT_EQ((*with_own)->tool_context().document_parsers, own);
  // Switched off in the configuration, a tool is not registered.
  AgentHandle no_search = make_agent(agent_hcl("agentic_search {\n enabled = false\n}\n"));
  ASSERT_TRUE(no_search);
  auto fewer = open(*no_search, ws);
  ASSERT_TRUE(fewer);
  std::set<std::string> names = names_of((*fewer)->config().tools);
  EXPECT_EQ(names.count("agentic_search"), 0u);
  EXPECT_EQ(names.count("agentic_parse"), 1u);
}

// Each case writes AGENTS.md, or makes a directory of that name, in a fresh workspace, then checks
// the extra slot and every agent_api log event.
TEST(SessionSetup, ProjectInstructionsFile) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // absent: AGENTS.md is a directory
    std::optional<std::string> extra;    // the options' slot
    std::optional<std::string> want;
    std::string logged;  // the one agent_api event expected, if any
  };
  // Whitespace-only content counts as empty; a directory is skipped silently; a file that fails to
  // read leaves the options' extra unchanged; readable content follows extra after a blank line
  // and a heading.
  const std::vector<Case> cases = {
      {"blank", std::string(" \n\t\n"), std::nullopt, std::nullopt,
       "AGENTS.md exists but is empty — skipping"},
      {"directory", std::nullopt, std::nullopt, std::nullopt, ""},
      {"not utf8", std::string("caf\xe9"), std::string("X"), std::string("X"),
       "Failed to read AGENTS.md — skipping"},
      {"after extra", std::string("Y\n"), std::string("X"),
       std::string("X\n\n# Project Instructions (AGENTS.md)\n\nY\n"),
       "Auto-loaded AGENTS.md from workspace root"},
  };
  for (const Case& c : cases) {
    // Failures inside the loop are prefixed with the case name.
    SCOPED_TRACE(c.name);
    // A fresh TempDir per case, so no AGENTS.md is left over from the case before.
    TempDir dir;
    if (c.content) {
      dir.write("AGENTS.md", *c.content);
    } else {
      fs::create_directory(dir.path() / "AGENTS.md");
    }
    SessionOptions options;
    if (c.extra) {
      // emplace creates the slots first; without it prompt_slots stays absent and extra cannot be
      // set.
      options.prompt_slots.emplace();
      options.prompt_slots->extra = c.extra;
    }
    // Made just before opening, so only this set-up's events are captured; the trace filter lets
    // events of every level at this target through.
    log::CaptureSink sink("ovrin_code_core::agent_api=trace");
    auto s = open(*agent, dir.path(), options);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->config().prompt_slots.extra, with_skills(c.want));
    std::vector<std::string> logged;
    for (const log::Event& e : sink.events()) logged.push_back(e.message);
    // Exactly the one expected message or none: any further agent_api event at any level fails the
    // case.
    EXPECT_EQ(logged, c.logged.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.logged});
  }
}

// Each model string goes through both session() and resume_session with the same options, and both
// error texts are checked.
TEST(SessionSetup, ModelOverride) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir ws;
  struct Case {
    std::string model;
    std::string session_error;  // empty: opens
    std::string resume_error;
  };
  // The resume texts are shorter than the session texts; "/gpt-4o" shows that an empty provider
  // part reaches the lookup instead of failing the format check.
  const std::vector<Case> cases = {
      {"gpt-4o", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')",
       "model format must be 'provider/model'"},
      {"openai/nope", "provider 'openai' or model 'nope' not found in config",
       "provider 'openai' or model 'nope' not found"},
      {"/gpt-4o", "provider '' or model 'gpt-4o' not found in config",
       "provider '' or model 'gpt-4o' not found"},
      {"anthropic/claude-x", "provider 'anthropic' or model 'claude-x' not found in config",
       "provider 'anthropic' or model 'claude-x' not found"},
      {"openai/team/gpt-x", "", ""},
  };
  // A real file store with one saved session "r1", so that resume reaches the model check instead
  // of failing on a missing session.
  auto store = rt::block_on(FileSessionStore::create(ws.path() / "store"));
  ASSERT_TRUE(store && *store);
  SessionData stored;
  stored.id = "r1";
  // The recorded workspace is where the resumed session opens.
  stored.config.workspace = ws.path().string();
  ASSERT_TRUE(*rt::block_on((**store)->save(stored)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    SessionOptions options;
    options.model = c.model;
    options.session_store = **store;
    auto s = open(*agent, ws.path(), options);
    std::optional<Result<SessionHandle, CodeError>> r;
    // Resume is blocking too, so it also runs on a plain thread.
    on_plain_thread([&] { r.emplace(agent->resume_session("r1", options)); });
    if (c.session_error.empty()) {
      ASSERT_TRUE(s) << s.error().to_string();
      EXPECT_EQ((*s)->model_name(), c.model);
      // An overriding model gets its own client rather than the agent's.
      EXPECT_NE((*s)->llm_client(), agent->llm_client());
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_NE((**r)->llm_client(), agent->llm_client());
      // The accepted case skips the failure checks below.
      continue;
    }
    ASSERT_FALSE(s);
    // Model errors are of Internal kind on both paths, unlike the Session kind of resume's store
    // errors.
    EXPECT_EQ(s.error().kind(), CodeError::Kind::Internal);
    EXPECT_EQ(s.error().to_string(), c.session_error);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), CodeError::Kind::Internal);
    EXPECT_EQ(r->error().to_string(), c.resume_error);
  }
}

TEST(SessionSetup, LlmParametersWithoutAModelAreIgnoredWithOneWarning) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir ws;
  const std::string kWarning =
      "temperature/thinking_budget set without model override — these will be ignored. Use "
      "with_model() to apply LLM parameter overrides.";
  struct Case {
    std::optional<std::string> model;
    std::optional<float> temperature;
    std::optional<uint64_t> budget;
    size_t warnings;
  };
  // Only temperature or budget without a model warns; a model with them, or nothing set, logs
  // nothing; temperature and budget together still give one warning.
  const std::vector<Case> cases = {
      {std::nullopt, 0.2f, std::nullopt, 1},
      {std::nullopt, 0.2f, 1024, 1},
      {std::string("openai/gpt-4o"), 0.2f, 1024, 0},
      {std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SessionOptions options;
    options.model = c.model;
    options.temperature = c.temperature;
    options.thinking_budget = c.budget;
    log::CaptureSink sink("ovrin_code_core::agent_api=warn");
    auto s = open(*agent, ws.path(), options);
    ASSERT_TRUE(s);
    // c.warnings copies of the text, so 0 means no warning at all.
    EXPECT_EQ(messages_at(sink, log::Level::Warn, kAgentApiLogTarget),
              std::vector<std::string>(c.warnings, kWarning));
    // The agent's client is shared exactly when no model is given; the parameters alone never
    // cause a new client.
    EXPECT_EQ((*s)->llm_client() == agent->llm_client(), !c.model);
  }
}

TEST(SessionSetup, ResumeRestoresIdWorkspaceAndMessages) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir dir;
  const fs::path ws = dir.path() / "project";
  fs::create_directories(ws);
  auto store = rt::block_on(FileSessionStore::create(dir.path() / "sessions"));
  ASSERT_TRUE(store && *store);

  SessionData stored;
  stored.id = "saved-1";
  stored.config.workspace = ws.string();
  stored.messages = {Message::user("first"), Message::user("second"), Message::user("third")};
  // One role is changed, so the history comparison also checks that roles survive, not just texts.
  stored.messages[1].role = "assistant";
  stored.model_name = "anthropic/claude-x";
  stored.total_usage.total_tokens = 99;
  stored.total_cost = 0.25;
  stored.created_at = 1700000000;
  ASSERT_TRUE(*rt::block_on((**store)->save(stored)));

  SessionOptions options;
  options.session_store = **store;
  // Resume ignores this id: the stored id wins, as checked below.
  options.session_id = "another-id";
  std::optional<Result<SessionHandle, CodeError>> r;
  on_plain_thread([&] { r.emplace(agent->resume_session("saved-1", options)); });
  ASSERT_TRUE(*r) << r->error().to_string();
  const Session& s = ***r;
  EXPECT_EQ(s.session_id(), "saved-1");
  EXPECT_EQ(s.workspace(), ws);
  EXPECT_EQ(s.history(), stored.messages);
  // The session uses the options' own store handle.
  EXPECT_EQ(s.session_store(), options.session_store);
  // The stored model is not restored: the agent's default client serves the session.
  EXPECT_EQ(s.llm_client(), agent->llm_client());
  EXPECT_EQ(s.model_name(), "openai/gpt-4o");
  // Its totals and creation time go on from the saved ones.
  EXPECT_EQ(s.created_at(), 1700000000);
  EXPECT_EQ(s.total_usage().total_tokens, 99u);
  EXPECT_EQ(s.total_cost(), 0.25);

  // A recorded store directory is opened before the stored session is looked up.
  std::optional<Result<SessionHandle, CodeError>> from_dir;
  on_plain_thread([&] {
    // with_file_session_store only records a path; resume has to open that store before it can
    // find "saved-1".
    from_dir.emplace(agent->resume_session(
        "saved-1", SessionOptions{}.with_file_session_store(dir.path() / "sessions")));
  });
  ASSERT_TRUE(*from_dir) << from_dir->error().to_string();
  EXPECT_EQ((**from_dir)->history(), stored.messages);
}

// Save succeeds and load always fails, to show how resume wraps a load failure.
class FailingStore final : public store_testing::SaveLoadStore {
 public:
  rt::Task<Result<void, CodeError>> save(SessionData) const override {
    // An empty Result is a success.
    co_return Result<void, CodeError>{};
  }
  rt::Task<Result<std::optional<SessionData>, CodeError>> load(std::string) const override {
    co_return unexpected(CodeError::session("disk on fire"));
  }
};

TEST(SessionSetup, ResumeFailureTexts) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir dir;
  auto store = rt::block_on(FileSessionStore::create(dir.path()));
  ASSERT_TRUE(store && *store);
  struct Case {
    SessionStoreHandle store;
    std::string text;
  };
  // All three are of Session kind: no store at all, a store without the id, and a load failure
  // whose own text follows the id.
  const std::vector<Case> cases = {
      {nullptr, "Session error: resume_session requires a session_store in SessionOptions"},
      {**store, "Session error: Session not found: gone"},
      {std::make_shared<FailingStore>(),
       "Session error: Failed to load session gone: Session error: disk on fire"},
  };
  for (const Case& c : cases) {
    SessionOptions options;
    options.session_store = c.store;
    std::optional<Result<SessionHandle, CodeError>> r;
    on_plain_thread([&] { r.emplace(agent->resume_session("gone", options)); });
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), CodeError::Kind::Session);
    EXPECT_EQ(r->error().to_string(), c.text);
  }
}

// Calls derive_session_config directly, without an agent, to show which fields come from the base
// config, which from the options, and which from the parts.
TEST(SessionSetup, LoopConfigurationFromTheAgentAndTheOptions) {
  AgentConfig base;
  base.max_tool_rounds = 12;
  base.max_parse_retries = 4;
  base.planning = true;
  base.auto_compact = true;
  base.auto_compact_threshold = 0.5f;
  // The base's provider is dropped, as plain shows below.
  base.security_provider = std::make_shared<DefaultSecurityProvider>();
  base.max_context_tokens = 1000;

  // Nothing set: the limits stay, the guards, switches and threshold come from the options.
  AgentConfig plain = derive_session_config(base, SessionOptions{}, {});
  EXPECT_EQ(plain.max_tool_rounds, 12u);
  EXPECT_EQ(plain.max_parse_retries, 4u);
  EXPECT_EQ(plain.max_context_tokens, 1000u);
  EXPECT_FALSE(plain.planning || plain.auto_compact || plain.goal_tracking);
  // 0.8 comes from default SessionOptions and replaces the base's 0.5; planning and auto_compact
  // likewise drop to the options' defaults.
  EXPECT_EQ(plain.auto_compact_threshold, 0.8f);
  EXPECT_EQ(plain.security_provider, nullptr);
  EXPECT_TRUE(plain.continuation_enabled);

  SessionOptions set;
  // Zero is kept as given and overrides the base's 12; it is not treated as unset.
  set.max_tool_rounds = 0;
  set.continuation_enabled = false;
  set.tool_timeout_ms = 5;
  set.circuit_breaker_threshold = 9;
  set.goal_tracking = true;
  // The builders return the options, so calls chain; with_permissive installs the permission
  // checker compared below.
  set.with_permissive().with_auto_compact_threshold(0.6f);
  SessionLoopParts parts;
  parts.tools = {ToolDefinition{"t", "d", json::Value::object()}};
  parts.prompt_slots.role = "R";
  AgentConfig derived = derive_session_config(base, set, parts);
  EXPECT_EQ(derived.max_tool_rounds, 0u);
  EXPECT_FALSE(derived.continuation_enabled);
  EXPECT_EQ(derived.tool_timeout_ms, 5u);
  EXPECT_EQ(derived.circuit_breaker_threshold, 9u);
  EXPECT_TRUE(derived.goal_tracking);
  EXPECT_EQ(derived.auto_compact_threshold, 0.6f);
  EXPECT_EQ(derived.permission_checker, set.permission_checker);
  // Tools and prompt slots come from parts, not from the base or the options.
  EXPECT_EQ(derived.tools, parts.tools);
  EXPECT_EQ(derived.prompt_slots, parts.prompt_slots);
  ASSERT_NE(derived.permission_checker, nullptr);
  // The permissive checker allows bash even with empty arguments.
  EXPECT_EQ(derived.permission_checker->check("bash", json::Value::object()),
            PermissionDecision::Allow);
}

TEST(SessionOptionsBuilders, ThresholdPluginsAndStores) {
  struct Case {
    float in;
    float want;
  };
  // Clamped into 0 to 1: 1.7 becomes 1.0, -0.2 becomes 0.0, and 0.3 is kept.
  for (const Case& c : std::vector<Case>{{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}}) {
    EXPECT_EQ(SessionOptions{}.with_auto_compact_threshold(c.in).auto_compact_threshold, c.want);
  }
  // NaN is stored as NaN rather than clamped to either bound.
  EXPECT_TRUE(
      std::isnan(*SessionOptions{}.with_auto_compact_threshold(NAN).auto_compact_threshold));

  TempDir dir;
  // A plain file, used below as a parent path under which no directory can be made.
  std::ofstream(dir.path() / "file") << "x";
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  // Recording the directory opens and creates nothing; set-up makes the store and its directory.
  SessionOptions options = SessionOptions{}.with_file_session_store(dir.path() / "a");
  EXPECT_EQ(options.file_session_store_dir, dir.path() / "a");
  EXPECT_EQ(options.session_store, nullptr);
  // Nothing exists on disk until a session is opened with these options.
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  auto opened = open(*agent, dir.path(), options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_NE((*opened)->session_store(), nullptr);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a"));

  // A store that cannot be made is logged; the options' own store serves instead.
  auto own = MemorySessionStore::create();
  // Now both a store and a directory that cannot be made, since its parent is a file.
  options.with_session_store(own).with_file_session_store(dir.path() / "file" / "b");
  log::CaptureSink sink("ovrin_code_core::agent_api=warn");
  auto kept = open(*agent, dir.path(), options);
  ASSERT_TRUE(kept) << kept.error().to_string();
  // When the file store fails, the options' own store serves, not none.
  EXPECT_EQ((*kept)->session_store(), own);
  auto warnings = messages_at(sink, log::Level::Warn, kAgentApiLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Failed to create file session store: Failed to create session "
                         "directory: " + (dir.path() / "file" / "b").string() +
                         ": Not a directory (os error 20)");
  // Resuming logs it the same.
  std::optional<Result<SessionHandle, CodeError>> resumed;
  // Resume tries the file store again and logs the same warning; the memory store has no "gone",
  // so resume fails.
  on_plain_thread([&] { resumed.emplace(agent->resume_session("gone", options)); });
  ASSERT_FALSE(*resumed);
  EXPECT_EQ(messages_at(sink, log::Level::Warn, kAgentApiLogTarget),
            std::vector<std::string>(2, warnings[0]));

  // The later of the two store setters wins.
  options.with_file_session_store(dir.path() / "c").with_session_store(own);
  EXPECT_FALSE(options.file_session_store_dir);
  EXPECT_EQ(options.session_store, own);
}

// Set-up never fails for a facility it cannot make, but says so: a line each in init_warning,
// and a save that cannot reach the configured store fails with the store's error.
TEST(SessionSetup, EveryFacilityLeftOutIsALineOfInitWarning) {
  TempDir dir;
  // Every path beneath this file fails to be created, so each facility configured below fails.
  std::ofstream(dir.path() / "file") << "x";
  const fs::path blocked = dir.path() / "file";
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  SessionOptions options;
  options.file_memory_dir = blocked / "memory";
  SessionQueueConfig queue;
  queue.storage_path = blocked / "queue";
  options.with_queue_config(queue);
  options.with_file_session_store(blocked / "sessions");
  // A command that does not exist, so spawning the transport fails.
  options.vesk_transport = vesk::StdioTransportConfig{"/nonexistent/harness", {}};
  auto opened = open(*agent, dir.path(), options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const Session& session = **opened;
  ASSERT_TRUE(session.init_warning());
  std::vector<std::string> lines;
  std::istringstream text(*session.init_warning());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::string store_error = "Failed to create session directory: " +
                                  (blocked / "sessions").string() + ": Not a directory (os error 20)";
  // One line per facility, in set-up order: memory, lane queue, session store, then VESK.
  ASSERT_EQ(lines.size(), 4u) << *session.init_warning();
  EXPECT_TRUE(lines[0].starts_with("Failed to create file memory store: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Failed to create session lane queue: ")) << lines[1];
  EXPECT_EQ(lines[2], "Failed to create file session store: " + store_error);
  EXPECT_TRUE(lines[3].starts_with(
      "Failed to create VESK executor: Transport error: Failed to spawn process: "))
      << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" \u2014 continuing without VESK")) << lines[3];
  EXPECT_EQ(session.memory(), nullptr);
  EXPECT_EQ(session.lane_queue(), nullptr);
  EXPECT_EQ(session.session_store(), nullptr);

  // Save reports the configured store's error, of Internal kind, instead of succeeding without
  // storing.
  auto saved = rt::testing::run((*opened)->save());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(saved.error().to_string(), store_error);

  // Nothing configured: nothing to warn of, and a save that stores nothing succeeds.
  auto plain = open(*agent, dir.path());
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE((*plain)->init_warning());
  // With no store configured, save succeeds and stores nothing.
  EXPECT_TRUE(rt::testing::run((*plain)->save()));
}

// A skill the user configured and did not get is a line of init_warning: a directory that is
// missing or is no directory, a SKILL.md without front matter, front matter that does not read.
// Markdown notes beside the skills are no skills and no warning.
TEST(SessionSetup, SkillsLeftOutAreLinesOfInitWarning) {
  TempDir dir;
  // Creates parent directories first, so each skill file can sit at any depth.
  auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel) << text;
  };
  // good has front matter with a name and a description; listed has front matter with a name and
  // allowed-tools but no description.
  write("mine/good/SKILL.md", "---\nname: good\ndescription: d\n---\nbody");
  write("mine/plain/SKILL.md", "no front matter here");
  write("mine/listed.md", "---\nname: listed\nallowed-tools:\n  - read\n---\nbody");
  write("mine/notes.md", "just notes");
  write("global/SKILL.md", "plain text");
  write("a-file", "x");
  const std::string mine = (dir.path() / "mine").string();
  const std::string global = (dir.path() / "global").string();
  // The global skill directory comes from the agent HCL, the others from the options.
  AgentHandle agent = make_agent(agent_hcl("skill_dirs = [\"" + global + "\"]\n"));
  ASSERT_TRUE(agent);
  SessionOptions options;
  options.skill_dirs = {dir.path() / "mine", dir.path() / "missing", dir.path() / "a-file"};
  auto opened = open(*agent, dir.path(), options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE((*opened)->config().skill_registry->get("good"));
  ASSERT_TRUE((*opened)->init_warning());
  std::vector<std::string> lines;
  std::istringstream text(*(*opened)->init_warning());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The global directory's line comes first, then the options' directories in their listed order;
  // within mine, listed.md comes before plain/SKILL.md.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Skipped skill file " + global + "/SKILL.md: Failed to parse skill file",
                       "Skipped skill file " + mine + "/listed.md: Failed to parse skill file",
                       "Skipped skill file " + mine + "/plain/SKILL.md: Failed to parse skill file",
                       "Skill directory not found: " + (dir.path() / "missing").string(),
                       "Failed to load skill directory " + (dir.path() / "a-file").string() +
                           ": Path is not a directory: " + (dir.path() / "a-file").string()}));

  // Loaded by the builder before set-up, the same lines.
  SessionOptions built = SessionOptions{}.with_skill_dirs(dir.path() / "missing");
  auto again = open(*agent, dir.path(), built);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE((*again)->init_warning());
  EXPECT_TRUE((*again)->init_warning()->ends_with(
      "\nSkill directory not found: " + (dir.path() / "missing").string()))
      << *(*again)->init_warning();
}

TEST(SessionOptionsBuilders, BuiltinSkillsAndSkillDirs) {
  TempDir dir;
  dir.write("skills/mine/SKILL.md", "---\nname: mine\ndescription: d\n---\nbody");
  dir.write("skills/review.md", "---\nname: code-review\ndescription: ours\n---\nbody");
  std::ofstream(dir.path() / "file") << "x";
  auto names = [](const SessionOptions& o) {
    std::vector<std::string> out;
    for (const SkillHandle& s : o.skill_registry->list()) out.push_back(s->name);
    return out;
  };
  log::CaptureSink sink("ovrin_code_core::agent_api=warn");

  // Without a registry: a new one of the directory's skills alone; the list set-up loads stays.
  SessionOptions dirs_only = SessionOptions{}.with_skill_dirs(dir.path() / "skills");
  // A top-level .md file and a SKILL.md in a subdirectory both load, under the names in their
  // front matter.
  EXPECT_EQ(names(dirs_only), (std::vector<std::string>{"code-review", "mine"}));
  // The builder loads the skills at once and does not record the directory for set-up.
  EXPECT_TRUE(dirs_only.skill_dirs.empty());
  // The built-in skills replace that registry, and the directory's skills are gone.
  dirs_only.with_builtin_skills();
  // with_builtin_skills replaces the whole registry, so skills loaded earlier are lost.
  EXPECT_FALSE(dirs_only.skill_registry->get("mine"));
  EXPECT_EQ(dirs_only.skill_registry->get("code-review")->description,
            SkillRegistry::with_builtins()->get("code-review")->description);

  // The other way round a directory's skill replaces the built-in one of its name; a missing
  // directory loads nothing and logs nothing.
  SessionOptions both = SessionOptions{}
                            .with_builtin_skills()
                            .with_skill_dirs(dir.path() / "skills")
                            .with_skill_dirs(dir.path() / "none");
  // A loaded skill replaces the built-in one with the same name, while the other built-ins stay.
  EXPECT_EQ(both.skill_registry->get("code-review")->description, "ours");
  EXPECT_TRUE(both.skill_registry->get("mine"));
  EXPECT_TRUE(both.skill_registry->get("find-bugs"));
  EXPECT_TRUE(messages_at(sink, log::Level::Warn, kAgentApiLogTarget).empty());

  // A directory that cannot be read is logged; the shared registry keeps what it held.
  SessionOptions copy = both;
  const std::size_t before = both.skill_registry->list().size();
  copy.with_skill_dirs(dir.path() / "file");
  // The copy shares the registry pointer with both, so a load on it would show in both; the failed
  // load leaves the shared size unchanged.
  EXPECT_EQ(copy.skill_registry, both.skill_registry);
  EXPECT_EQ(both.skill_registry->list().size(), before);
  EXPECT_EQ(messages_at(sink, log::Level::Warn, kAgentApiLogTarget),
            (std::vector<std::string>{
                "Failed to load skills from directory — continuing without them"}));
  const std::vector<log::Event> events = sink.events();
  ASSERT_FALSE(events.empty());
  // The directory and the error are fields of the event, not part of its message.
  EXPECT_NE(events.back().field("dir"), nullptr);
  EXPECT_NE(events.back().field("error"), nullptr);
}

// Registers its tool, then fails or succeeds.
class ToolPlugin final : public Plugin {
 public:
  ToolPlugin(std::string name, bool fails) : name_(std::move(name)), fails_(fails) {}
  std::string name() const override { return name_; }
  std::string version() const override { return "1.0"; }
  Result<void, GeneralError> load(ToolRegistry& registry, const PluginContext&) const override {
    // The tool is registered before the failure, so a failing plugin's tool stays in the registry.
    registry.register_tool(std::make_shared<NamedTool>(name_ + "_tool"));
    if (fails_) return unexpected(GeneralError("boom"));
    return {};
  }
  std::vector<SkillHandle> skills() const override { return {}; }

 private:
  std::string name_;
  bool fails_;
};

TEST(SessionSetup, PluginsRegisterToolsAfterTheModelsList) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir ws;
  SessionOptions options;
  options.with_plugin(std::make_shared<ToolPlugin>("bad", true))
      .with_plugin(std::make_shared<ToolPlugin>("good", false));
  log::CaptureSink sink("ovrin_code_core::agent_api=info");
  auto s = open(*agent, ws.path(), options);
  ASSERT_TRUE(s);
  std::set<std::string> registered = names_of((*s)->tool_executor()->registry()->definitions());
  EXPECT_TRUE(registered.contains("bad_tool") && registered.contains("good_tool"));
  // Plugin tools can be executed but are not offered to the model in config().tools.
  EXPECT_EQ(names_of((*s)->config().tools), kBuiltinTools);
  // A plugin may add parsers: its session's are its own, not the agent's.
  auto plain = open(*agent, ws.path());
  ASSERT_TRUE(plain);
  // A session with plugins gets its own parser registry instead of the agent's shared one.
  EXPECT_NE((*s)->tool_context().document_parsers, (*plain)->tool_context().document_parsers);
  std::vector<std::string> logged;
  for (const log::Event& e : sink.events()) logged.push_back(e.message);
  // A failing plugin logs its error, and the next plugin is still loaded.
  EXPECT_EQ(logged, (std::vector<std::string>{"Loading plugin 'bad' v1.0",
                                              "Plugin 'bad' failed to load: boom",
                                              "Loading plugin 'good' v1.0"}));
}

class NoSandbox final : public SandboxHandle {
 public:
  rt::Task<Result<SandboxOutput, GeneralError>> exec_command(std::string, std::string) override {
    // Every command gets default output; only the handle's presence matters here.
    co_return SandboxOutput{};
  }
};

TEST(SessionSetup, ASandboxThatIsAskedForMustBeThere) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir ws;
  SessionOptions options;
  // Any sandbox_config, even an empty object, requires a handle.
  options.sandbox_config = json::Value::object();
  auto refused = open(*agent, ws.path(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Session error: sandbox_config is set but no sandbox_handle was provided — refusing "
            "to run bash commands outside the sandbox");

  options.sandbox_handle = std::make_shared<NoSandbox>();
  auto s = open(*agent, ws.path(), options);
  ASSERT_TRUE(s);
  // Both contexts hold the same handle.
  EXPECT_EQ((*s)->tool_context().sandbox, options.sandbox_handle);
  EXPECT_EQ((*s)->tool_executor()->registry()->context().sandbox, options.sandbox_handle);
}

TEST(SessionSetup, SessionLevelMcpServersStayWithTheSession) {
  auto global = std::make_shared<FakeMcpManager>();
  // offered maps each server name to the tool names the fake offers.
  global->offered = {{"g", {"gt"}}};
  AgentServices services;
  services.make_mcp_manager = [global] { return global; };
  AgentHandle agent = make_agent(agent_hcl(mcp_server_hcl("g")), services);
  ASSERT_TRUE(agent);
  TempDir ws;

  auto own = std::make_shared<FakeMcpManager>();
  // g clashes with the global server, and down fails to connect.
  own->offered = {{"g", {"shadow"}}, {"s", {"st"}}, {"down", {"dt"}}};
  own->failing = {"down"};
  own->add_config("g");
  own->add_config("s");
  own->add_config("down");
  SessionOptions options;
  options.mcp_manager = own;

  log::CaptureSink sink("ovrin_code_core::agent_api=warn");
  auto s = open(*agent, ws.path(), options);
  ASSERT_TRUE(s);
  std::set<std::string> want = kBuiltinTools;
  want.insert({"mcp__g__gt", "mcp__s__st"});
  // Tool names follow mcp__server__tool; the clashing server's "shadow" and the failed server's
  // tool are both absent.
  EXPECT_EQ(names_of((*s)->config().tools), want);
  // mcp_manager stays the global one; the session's own manager is kept apart.
  EXPECT_EQ((*s)->mcp_manager(), global);
  EXPECT_EQ((*s)->session_mcp_manager(), own);
  // The clashing server is neither connected nor merged anywhere.
  EXPECT_EQ(own->calls(), (std::vector<std::string>{"connect down", "connect s"}));
  EXPECT_EQ(global->config_names(), (std::set<std::string>{"g"}));
  EXPECT_EQ(messages_at(sink, log::Level::Warn, kAgentApiLogTarget),
            (std::vector<std::string>{
                "Failed to connect session-level MCP server — skipping",
                "Session-level MCP server has the name of a global server — refused"}));

  // A session without its own servers gets the global tools only.
  auto plain = open(*agent, ws.path());
  ASSERT_TRUE(plain);
  EXPECT_EQ(names_of((*plain)->config().tools).count("mcp__s__st"), 0u);
  EXPECT_EQ((*plain)->session_mcp_manager(), nullptr);

  // Ending the session ends its own servers' connections, not the global ones.
  s->reset();
  EXPECT_TRUE(own->wait_disconnected(std::chrono::seconds(10)));
  // The global manager's last call is still its connect, with no disconnect after it.
  EXPECT_EQ(global->calls().back(), "connect g");
}

TEST(SessionSetup, SessionLevelMcpServersWithoutGlobalOnes) {
  AgentHandle agent = make_agent(agent_hcl());
  ASSERT_TRUE(agent);
  TempDir ws;
  auto own = std::make_shared<FakeMcpManager>();
  own->offered = {{"s", {"st"}}};
  own->add_config("s");
  SessionOptions options;
  options.mcp_manager = own;
  auto s = open(*agent, ws.path(), options);
  ASSERT_TRUE(s);
  EXPECT_EQ(own->calls(), (std::vector<std::string>{"connect s"}));
  EXPECT_EQ(names_of((*s)->config().tools).count("mcp__s__st"), 1u);
  // With no global servers, the session's own manager also serves as mcp_manager.
  EXPECT_EQ((*s)->mcp_manager(), own);
  EXPECT_EQ((*s)->session_mcp_manager(), own);
}

// Calls the blocking session() from inside a runtime task, so it runs on a worker thread.
rt::Task<Result<SessionHandle, CodeError>> open_from_a_task(const Agent* agent,
                                                           std::string workspace) {
  // The refusal comes back as an error value instead of blocking the worker.
  co_return agent->session(std::move(workspace));
}

rt::Task<Result<SessionHandle, CodeError>> open_from_the_pool(const Agent* agent,
                                                             std::string workspace) {
  // The workspace is captured by value because the job runs on a pool thread while this coroutine
  // is suspended.
  auto job = [agent, workspace] { return agent->session(workspace); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  // A failure of spawn_blocking itself becomes an Internal CodeError.
  if (!r) co_return unexpected(CodeError::internal(GeneralError(r.error().message())));
  co_return std::move(*r);
}

TEST(SessionSetup, BlockingFormsAreRefusedOnWorkersAndServeTheBlockingPool) {
  TempDir dir;
  AgentHandle agent = make_agent(agent_hcl("sessions_dir = \"" + (dir.path() / "s").string() +
                                           "\"\n"));
  ASSERT_TRUE(agent);
  // On a worker, waiting could take the very threads the set-up needs.
  auto refused = rt::block_on(open_from_a_task(agent.get(), dir.path().string()));
  // The task itself completes; the refusal is the inner Result.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().to_string(), "block_on called from a runtime thread");

  auto pooled = rt::block_on(open_from_the_pool(agent.get(), dir.path().string()));
  ASSERT_TRUE(pooled);
  ASSERT_TRUE(*pooled) << pooled->error().to_string();
  // On the blocking pool set-up runs fully, including the file store for sessions_dir.
  EXPECT_NE((**pooled)->session_store(), nullptr);
}

}  // namespace
}  // namespace ovrin::code
