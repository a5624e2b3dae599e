/*
 * Defines the Python class builtins.Agent over AgentValue: a static create() plus methods that
 * open, resume or preconfigure sessions and refresh MCP tools. Each entry point reads its
 * arguments through Args against a ParamSpec, builds a coroutine and drives it with run_blocking.
 * An error Result becomes a RuntimeError carrying the error's text, and a success becomes a Python
 * Agent or Session instance. An empty run_blocking result or a failed argument read is returned as
 * nullptr, with no exception raised here. The class object is built from agent_spec on first use.
 */
#include "python/agent.hpp"

#include <filesystem>

#include "core/orchestrator/agent_registry.hpp"
#include "python/kit/bridge.hpp"
#include "python/session.hpp"
#include "python/session_options.hpp"
#include "python/value_classes.hpp"

namespace ovrin::py {
namespace {

using code::CodeError;
using code::SessionHandle;

// --- create

constexpr const char* kCreateNames[] = {"config_source"};
// The counts agree with the docstring signature: one parameter, and it is required.
constexpr ParamSpec kCreate{"Agent.create()", kCreateNames, 1, 1};

// The result has two levels: the outer optional is run_blocking's outcome and the inner Result is
// the creation itself. On success the created agent is moved into the new Python instance.
PyObject* create(const Args& a) {
  std::string source;
  if (!a.read(0, source)) return nullptr;
  auto r = run_blocking(code::Agent::create(std::move(source)));
  if (!r) return nullptr;
  if (!*r) return raise(PyExc_RuntimeError, "Failed to create agent: " + r->error().to_string());
  return make_instance(AgentValue{std::move(**r)});
}

// --- session

// The keyword overrides of Agent.session, as converted.
struct Overrides {
  // An empty field means the keyword gave no value, and combine() acts only on fields that hold
  // one.
  std::optional<std::string> model;
  std::optional<bool> builtin_skills;
  std::optional<std::vector<std::string>> skill_dirs;
  std::optional<std::vector<std::string>> agent_dirs;
  std::optional<code::SessionQueueConfig> queue_config;
  std::optional<bool> permissive;
  std::optional<bool> planning;
  std::optional<bool> goal_tracking;
  std::optional<uint32_t> max_parse_retries;
  std::optional<uint64_t> tool_timeout_ms;
  std::optional<uint32_t> circuit_breaker_threshold;

  // True if any override holds a value, even False. combine() uses it to decide whether a session
  // without options gets default options at all.
  bool any() const {
    return model || builtin_skills || skill_dirs || agent_dirs || queue_config.has_value() || permissive ||
           planning || goal_tracking || max_parse_retries || tool_timeout_ms ||
           circuit_breaker_threshold;
  }
};

// The core options: the converted SessionOptions, or (without them) the defaults with the
// first five overrides; then the switches and limits that apply either way.
std::optional<code::SessionOptions> combine(std::optional<code::SessionOptions> snapshot,
                                            const Overrides& o) {
  std::optional<code::SessionOptions> c = std::move(snapshot);
  // Model, skills, skill and agent directories and queue config apply only when no options object
  // was passed; with one, those five keywords are ignored.
  if (!c) {
    // With neither options nor overrides the result stays empty, so session_async receives no
    // options at all rather than a default-constructed SessionOptions.
    if (!o.any()) return std::nullopt;
    c.emplace();
    if (o.model) c->with_model(*o.model);
    if (o.builtin_skills.value_or(false)) c->with_builtin_skills();
    if (o.skill_dirs)
      for (const std::string& d : *o.skill_dirs) c->with_skill_dirs(d);
    if (o.agent_dirs)
      for (const std::string& d : *o.agent_dirs) c->agent_dirs.emplace_back(d);
    if (o.queue_config) c->with_queue_config(*o.queue_config);
  }
  // The switches can only turn a feature on: planning=False over options whose planning is already
  // true leaves it true.
  if (o.permissive.value_or(false)) c->with_permissive();
  if (o.planning.value_or(false)) c->planning = true;
  if (o.goal_tracking.value_or(false)) c->goal_tracking = true;
  // A given limit replaces whatever the options held.
  if (o.max_parse_retries) c->max_parse_retries = o.max_parse_retries;
  if (o.tool_timeout_ms) c->tool_timeout_ms = o.tool_timeout_ms;
  if (o.circuit_breaker_threshold) c->circuit_breaker_threshold = o.circuit_breaker_threshold;
  return c;
}

// The parameters are taken by value so the coroutine frame owns them for the whole await.
rt::Task<Result<SessionHandle, CodeError>> open_session(code::AgentHandle agent,
                                                        std::string workspace,
                                                        std::optional<code::SessionOptions> snapshot,
                                                        Overrides overrides) {
  co_return co_await agent->session_async(std::move(workspace),
                                          combine(std::move(snapshot), overrides));
}

rt::Task<Result<SessionHandle, CodeError>> resume(code::AgentHandle agent, std::string id,
                                                  code::SessionOptions options) {
  co_return co_await agent->resume_session_async(std::move(id), std::move(options));
}

// `options` (may be omitted or None) as a snapshot; a TypeError names the parameter.
bool read_options(PyObject* o, std::optional<code::SessionOptions>& out) {
  // Missing and None both leave out empty, meaning no options snapshot.
  if (!o || o == Py_None) return true;
  out.emplace();
  // On failure the TypeError is named after the parameter. out is left emplaced, but every caller
  // returns nullptr at once.
  if (snapshot_options(o, *out)) return true;
  name_type_error("options");
  return false;
}

bool read_queue_arg(PyObject* o, std::optional<code::SessionQueueConfig>& out) {
  // Same rules as read_options: absent or None leaves out empty, and a bad value raises a
  // TypeError naming queue_config.
  if (!o || o == Py_None) return true;
  out.emplace();
  if (read_queue_config(o, *out)) return true;
  name_type_error("queue_config");
  return false;
}

// The shared tail of the session methods. An empty r passes back nullptr, an error becomes a
// RuntimeError with prefix before the error text (an empty prefix for session and
// session_for_agent), and a handle becomes a Python Session.
PyObject* finish_session(std::optional<Result<SessionHandle, CodeError>> r, const char* prefix) {
  if (!r) return nullptr;
  if (!*r) return raise(PyExc_RuntimeError, prefix + r->error().to_string());
  return make_session(std::move(**r));
}

constexpr const char* kSessionNames[] = {"workspace",     "options",
                                         "model",         "builtin_skills",
                                         "skill_dirs",    "agent_dirs",
                                         "queue_config",  "permissive",
                                         "planning",      "goal_tracking",
                                         "max_parse_retries", "tool_timeout_ms",
                                         "circuit_breaker_threshold"};
// Thirteen names, of which only the first, workspace, is required; every keyword override defaults
// to None.
constexpr ParamSpec kSession{"Agent.session()", kSessionNames, 13, 1};

PyObject* session(Instance<AgentValue>& self, const Args& a) {
  std::string workspace;
  std::optional<code::SessionOptions> snapshot;
  Overrides o;
  // The first failing read ends the chain through short-circuit ||, and later arguments are not
  // examined.
  if (!a.read(0, workspace) || !read_options(a[1], snapshot) || !a.read(2, o.model) ||
      !a.read(3, o.builtin_skills) || !a.read(4, o.skill_dirs) || !a.read(5, o.agent_dirs) ||
      !read_queue_arg(a[6], o.queue_config) || !a.read(7, o.permissive) ||
      !a.read(8, o.planning) || !a.read(9, o.goal_tracking) || !a.read(10, o.max_parse_retries) ||
      !a.read(11, o.tool_timeout_ms) || !a.read(12, o.circuit_breaker_threshold))
    return nullptr;
  // o is copied into the coroutine, and an error from session_async is raised with no prefix.
  return finish_session(
      run_blocking(open_session(self.value.agent, std::move(workspace), std::move(snapshot), o)),
      "");
}

constexpr const char* kResumeNames[] = {"session_id", "options"};
// Both parameters are required, so options has no None default here.
constexpr ParamSpec kResume{"Agent.resume_session()", kResumeNames, 2, 2};

PyObject* resume_session(Instance<AgentValue>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  code::SessionOptions snapshot;
  // Unlike session(), options goes straight to snapshot_options with no None shortcut, so a
  // snapshot always exists before resume is awaited.
  if (!snapshot_options(a[1], snapshot)) {
    name_type_error("options");
    return nullptr;
  }
  return finish_session(run_blocking(resume(self.value.agent, std::move(id), std::move(snapshot))),
                        "Failed to resume session: ");
}

constexpr const char* kForAgentNames[] = {"workspace", "agent_name", "agent_dirs", "options"};
// Four names, of which workspace and agent_name are required.
constexpr ParamSpec kForAgent{"Agent.session_for_agent()", kForAgentNames, 4, 2};

// Empty when no definition in `dirs` has the name.
rt::Task<std::optional<Result<SessionHandle, CodeError>>> open_for_agent(
    code::AgentHandle agent, std::string workspace, std::string name,
    std::vector<std::filesystem::path> dirs, std::optional<code::SessionOptions> options) {
  // A new registry is built from dirs on each call, and the lookup is by exact name.
  std::optional<code::AgentDefinition> definition = code::AgentRegistry::with_dirs(dirs)->get(name);
  if (!definition) co_return std::nullopt;
  co_return co_await agent->session_for_agent_async(std::move(workspace), std::move(*definition),
                                                    std::move(options));
}

PyObject* session_for_agent(Instance<AgentValue>& self, const Args& a) {
  std::string workspace, name;
  std::optional<std::vector<std::string>> agent_dirs;
  std::optional<code::SessionOptions> snapshot;
  if (!a.read(0, workspace) || !a.read(1, name) || !a.read(2, agent_dirs) ||
      !read_options(a[3], snapshot))
    return nullptr;
  // Only the given directories are searched, not the configuration's or the options'.
  std::vector<std::filesystem::path> dirs;
  if (agent_dirs) dirs.assign(agent_dirs->begin(), agent_dirs->end());
  // name is copied, not moved, because the not-found message below still needs it.
  auto r = run_blocking(open_for_agent(self.value.agent, std::move(workspace), name,
                                       std::move(dirs), std::move(snapshot)));
  // r nests two optionals: the outer one from run_blocking and the inner one from open_for_agent's
  // lookup.
  if (!r) return nullptr;
  if (!*r) return raise(PyExc_RuntimeError, "agent '" + name + "' not found");
  return finish_session(std::move(*r), "");
}

// --- refresh_mcp_tools, repr

rt::Task<bool> refresh(code::AgentHandle agent) {
  // The refresh's own result is discarded; true only marks completion, so an empty run_blocking
  // result is the only failure seen here.
  co_await agent->refresh_mcp_tools();
  co_return true;
}

PyObject* refresh_mcp_tools(Instance<AgentValue>& self) {
  if (!run_blocking(refresh(self.value.agent))) return nullptr;
  Py_RETURN_NONE;
}

// Fixed text, showing nothing from the agent.
PyObject* agent_repr(Instance<AgentValue>&) { return to_py("Agent(...)"); }

// Each method entry pairs a Python name with a wrapper that binds the ParamSpec and the C++
// function. The docstring's first line, ending in "--", is the text signature Python reads.
ClassSpec agent_spec() {
  using V = AgentValue;
  ClassSpec s = value_class<V>("builtins.Agent",
                               "AI coding agent.\n\n"
                               "Create with `Agent.create()`, then call `agent.session()`.");
  s.methods = {
      static_def("create", &static_method<kCreate, &create>,
                 "create(config_source)\n--\n\n"
                 "Create an Agent from a config file path or inline HCL string.\n\n"
                 "Args:\n"
                 "    config_source: Path to a .hcl file, or inline HCL string"),
      fastcall_def(
          "session", &method<V, Access::shared, kSession, &session>,
          "session($self, workspace, options=None, model=None, builtin_skills=None, "
          "skill_dirs=None, agent_dirs=None, queue_config=None, permissive=None, planning=None, "
          "goal_tracking=None, max_parse_retries=None, tool_timeout_ms=None, "
          "circuit_breaker_threshold=None)\n--\n\n"
          "Bind to a workspace directory, returning a Session.\n\n"
          "Args:\n"
          "    workspace: Path to the workspace directory\n"
          "    options: Optional SessionOptions object\n"
          "    model: Optional model override in provider/model form (e.g. openai/gpt-4o)\n"
          "    builtin_skills: Optional bool to enable built-in skills (default: False)\n"
          "    skill_dirs: Optional list of directories to scan for skill files\n"
          "    agent_dirs: Optional list of directories to scan for agent files\n"
          "    queue_config: Optional SessionQueueConfig for lane-based tool execution\n"
          "    permissive: Optional bool to allow all tools without HITL confirmation (default: False)\n"
          "    planning: Optional bool to enable planning mode (default: False)\n"
          "    goal_tracking: Optional bool to enable goal tracking (default: False)\n"
          "    max_parse_retries: Optional max consecutive parse errors before abort\n"
          "    tool_timeout_ms: Optional per-tool execution timeout in milliseconds\n"
          "    circuit_breaker_threshold: Optional max LLM API failures before abort"),
      fastcall_def("resume_session", &method<V, Access::shared, kResume, &resume_session>,
                   "resume_session($self, session_id, options)\n--\n\n"
                   "Resume a previously saved session by ID.\n\n"
                   "The options' ``session_store`` must point to the store where the session\n"
                   "was saved::\n\n"
                   "    opts = SessionOptions()\n"
                   "    opts.session_store = FileSessionStore('./sessions')\n"
                   "    session = agent.resume_session('my-session', opts)\n\n"
                   "Args:\n"
                   "    session_id: The session ID to resume\n"
                   "    options: SessionOptions with ``session_store`` set to the backing store"),
      fastcall_def("session_for_agent", &method<V, Access::shared, kForAgent, &session_for_agent>,
                   "session_for_agent($self, workspace, agent_name, agent_dirs=None, options=None)\n--\n\n"
                   "Create a session pre-configured from a named agent definition.\n\n"
                   "Loads the agent by name from built-in agents and optionally from\n"
                   "additional directories, then creates a session with the agent's\n"
                   "permissions, system prompt, model, and step limit applied.\n\n"
                   "Args:\n"
                   "    workspace: Path to the workspace directory\n"
                   "    agent_name: Name of the agent to load (e.g. explore, general)\n"
                   "    agent_dirs: Optional list of directories to scan for agent files\n"
                   "    options: Optional session overrides layered on top of the agent definition"),
      noargs_def("refresh_mcp_tools", &method_noargs<V, Access::shared, &refresh_mcp_tools>,
                 "refresh_mcp_tools($self)\n--\n\n"
                 "Re-fetch tool definitions from all connected global MCP servers and\n"
                 "update the agent-level cache.\n\n"
                 "New sessions created after this call will see the refreshed tool list.\n"
                 "Existing sessions are unaffected."),
  };
  // The repr slot goes through the same Access::shared wrapper as the methods.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &agent_repr>)}};
  return s;
}

}  // namespace

// A function-local static: agent_spec runs once, on the first call, and every later call returns
// the same cell.
ClassCell& AgentValue::py_class() {
  static ClassCell cell(&agent_spec);
  return cell;
}

}  // namespace ovrin::py
