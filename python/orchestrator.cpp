/*
 * Exposes a sub-agent orchestrator to Python as the Orchestrator class. Each instance holds a
 * shared OrchestratorCore with an optional agent, the orchestrator made from it, and an async
 * mutex. Every method turns its Python arguments into native values, runs a coroutine to
 * completion with run_blocking, and converts the result back, raising with a fixed prefix when the
 * core reports an error. Each coroutine takes the core's mutex before it touches the orchestrator,
 * so calls on one instance run one at a time. wait_all_task is the only one that gives the mutex
 * up while it waits. orchestrator_spec lists the methods and docstrings that make up the class.
 */
#include "python/orchestrator.hpp"

#include <chrono>
#include <filesystem>
#include <map>

#include "core/orchestrator/agent_registry.hpp"
#include "core/session/agent_orchestration.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/time.hpp"
#include "python/agent.hpp"
#include "python/kit/bridge.hpp"
#include "python/kit/record_dicts.hpp"
#include "python/subagent.hpp"
#include "python/subagent_config.hpp"
#include "python/team.hpp"

namespace ovrin::py {

// Without an agent, the orchestrator is built from nullptr instead of the agent's child sessions.
OrchestratorCore::OrchestratorCore(code::AgentHandle a)
    : agent(std::move(a)), orchestrator(agent ? code::agent_child_sessions(agent) : nullptr) {}

namespace {

using code::CodeError;
using Core = std::shared_ptr<OrchestratorCore>;
using V = OrchestratorValue;

// How long wait_all sleeps between checks of the active count.
constexpr auto kWaitPoll = std::chrono::milliseconds(100);

// Wraps a message as an internal CodeError, used when run_team is called without a backing agent.
CodeError internal(std::string message) {
  return CodeError::internal(code::GeneralError(std::move(message)));
}

// --- create

constexpr const char* kOrchestratorCreateNames[] = {"agent"};
// One parameter, "agent", which the caller may leave out.
constexpr ParamSpec kOrchestratorCreate{"Orchestrator.create()", kOrchestratorCreateNames, 1, 0};

PyObject* orchestrator_create(const Args& a) {
  code::AgentHandle agent;
  // A missing or None agent leaves the handle empty. Any other object must read as an Agent.
  if (a[0] && a[0] != Py_None) {
    AgentValue v;
    if (!read_instance(a[0], v)) {
      name_type_error("agent");
      return nullptr;
    }
    agent = std::move(v.agent);
  }
  // The core is shared, so every coroutine started from this instance works on the same
  // orchestrator and mutex.
  return make_instance(OrchestratorValue{std::make_shared<OrchestratorCore>(std::move(agent))});
}

// --- spawning

rt::Task<Result<code::SubAgentHandle, CodeError>> spawn_task(Core core, code::SubAgentConfig config) {
  // The guard lives until the coroutine returns, so the mutex stays held for the whole awaited
  // spawn.
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->orchestrator.spawn_subagent(std::move(config));
}

PyObject* spawn_config(const Core& core, code::SubAgentConfig config) {
  // An empty `r` makes the call return null. A value holding an error is raised with the "Spawn
  // failed: " prefix.
  auto r = run_blocking(spawn_task(core, std::move(config)));
  if (!r) return nullptr;
  if (!*r) return raise_prefixed("Spawn failed: ", r->error());
  return make_subagent_handle(std::move(**r));
}

constexpr const char* kConfigNames[] = {"config"};
constexpr ParamSpec kSpawnSubagent{"Orchestrator.spawn_subagent()", kConfigNames, 1, 1};

PyObject* spawn_subagent(Instance<V>& self, const Args& a) {
  SubAgentConfigValue v;
  if (!read_instance(a[0], v)) {
    name_type_error("config");
    return nullptr;
  }
  return spawn_config(self.value.core, std::move(v.config));
}

constexpr const char* kSlotNames[] = {"slot"};
constexpr ParamSpec kSpawn{"Orchestrator.spawn()", kSlotNames, 1, 1};

PyObject* spawn(Instance<V>& self, const Args& a) {
  AgentSlotValue v;
  if (!read_instance(a[0], v)) {
    name_type_error("slot");
    return nullptr;
  }
  // A standalone sub-agent: the role plays no part.
  return spawn_config(self.value.core, std::move(v.slot.config));
}

// --- run_team

struct SlotList {
  std::vector<AgentSlotRecord> slots;
};

bool from_py(PyObject* o, SlotList& out) {
  // A str is itself a sequence, so it is rejected by name before the sequence check would accept
  // it.
  if (PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) return refuse_class(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // Stops at the first item that is not an AgentSlot; slots read before it are discarded with
  // `out`.
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item = Ref::steal(PySequence_GetItem(o, k));
    if (!item) return false;
    AgentSlotValue v;
    if (!read_instance(item.get(), v)) return false;
    out.slots.push_back(std::move(v.slot));
  }
  return true;
}

rt::Task<Result<code::TeamRunResult, CodeError>> run_team_task(Core core, std::string goal,
                                                               std::string workspace,
                                                               std::vector<AgentSlotRecord> slots) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  // Checked after the mutex is taken. The call then fails with an internal error before any team
  // is built.
  if (!core->agent) co_return unexpected(internal("run_team requires a real Agent (use from_agent())"));
  // Every slot's directories first, so a slot may name a type another slot's directory defines.
  std::vector<std::filesystem::path> dirs;
  for (const AgentSlotRecord& s : slots) dirs.insert(dirs.end(), s.config.agent_dirs.begin(), s.config.agent_dirs.end());
  // One registry over the directories of all slots, in slot order.
  code::AgentRegistryHandle registry = code::AgentRegistry::with_dirs(dirs);
  // The team's name carries the current Unix time in milliseconds.
  code::Team team("team-" + std::to_string(code::unix_millis_now()), code::TeamConfig{});
  code::MemberSessionFactoryHandle sessions = code::agent_member_sessions(core->agent, workspace, registry);
  std::vector<std::pair<std::string, code::TeamRole>> members;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A slot without a role joins as Worker.
    code::TeamRole role = slots[i].role.value_or(code::TeamRole::Worker);
    // The id is the role's name, a dash and the slot's index. Because the index counts every slot,
    // two slots with the same role still get distinct ids: a third slot with no role gets
    // team_role_name(Worker) followed by "-2".
    std::string id = std::string(code::team_role_name(role)) + "-" + std::to_string(i);
    team.add_member(id, role);
    members.emplace_back(std::move(id), role);
  }
  code::TeamRunner runner(std::move(team));
  // Agents are bound in slot order using the ids kept in `members`. The first failed binding
  // returns its error, and the team never runs.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Result<void, CodeError> bound =
        co_await runner.bind_agent(members[i].first, sessions, slots[i].config.agent_type);
    if (!bound) co_return unexpected(std::move(bound).error());
  }
  co_return co_await runner.run_until_done(std::move(goal));
}

constexpr const char* kRunTeamNames[] = {"goal", "workspace", "slots"};
// Three parameters, all required.
constexpr ParamSpec kRunTeam{"Orchestrator.run_team()", kRunTeamNames, 3, 3};

PyObject* run_team(Instance<V>& self, const Args& a) {
  std::string goal, workspace;
  SlotList slots;
  // Reading stops at the first argument that fails, and the call returns null.
  if (!a.read(0, goal) || !a.read(1, workspace) || !a.read(2, slots)) return nullptr;
  auto r = run_blocking(run_team_task(self.value.core, std::move(goal), std::move(workspace),
                                      std::move(slots.slots)));
  if (!r) return nullptr;
  if (!*r) return raise_prefixed("Team run failed: ", r->error());
  return make_team_run_result(std::move(**r));
}

// --- inspection

template <class T>
using Read = T (*)(const code::AgentOrchestrator&);

// Runs the read function F on the orchestrator while holding the core's mutex. This gives the
// inspection getters a consistent snapshot.
template <class T, Read<T> F>
rt::Task<T> read_task(Core core) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return F(core->orchestrator);
}

std::size_t count_active(const code::AgentOrchestrator& o) { return o.active_count(); }
std::map<std::string, code::SubAgentState> all_states(const code::AgentOrchestrator& o) {
  return o.get_all_states();
}
std::vector<code::SubAgentInfo> all_infos(const code::AgentOrchestrator& o) { return o.list_subagents(); }
std::map<std::string, code::SubAgentActivity> active_activities(const code::AgentOrchestrator& o) {
  return o.get_active_activities();
}

PyObject* active_count(Instance<V>& self) {
  auto r = run_blocking(read_task<std::size_t, &count_active>(self.value.core));
  if (!r) return nullptr;
  // The cast picks the uint64_t overload of to_py for the size_t count.
  return to_py(static_cast<uint64_t>(*r));
}

// A list of (id, value) pairs; `convert` makes each value's object.
template <class M, class F>
PyObject* pairs(const M& table, F convert) {
  // The list has the map's size, and its items come in the map's key order. For {"a": x, "b": y}
  // the result is [("a", X), ("b", Y)].
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(table.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& [id, value] : table) {
    Ref key = Ref::steal(to_py(id));
    Ref item = Ref::steal(convert(value));
    // On a failed key or value the Refs release what was made, and the list frees the tuples
    // already placed in it.
    if (!key || !item) return nullptr;
    // PyTuple_Pack adds its own references, so `key` and `item` still drop their local ones at the
    // end of each pass.
    PyObject* pair = PyTuple_Pack(2, key.get(), item.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), i++, pair);
  }
  return list.release();
}

PyObject* get_all_states(Instance<V>& self) {
  auto r = run_blocking(read_task<std::map<std::string, code::SubAgentState>, &all_states>(self.value.core));
  if (!r) return nullptr;
  // Each state is shown as its debug text.
  return pairs(*r, [](const code::SubAgentState& s) { return to_py(s.debug_text()); });
}

PyObject* list_subagents(Instance<V>& self) {
  auto r = run_blocking(read_task<std::vector<code::SubAgentInfo>, &all_infos>(self.value.core));
  if (!r) return nullptr;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r->size(); ++i) {
    // One SubAgentInfo instance per entry, in the order list_subagents returned them.
    PyObject* info = make_instance(SubAgentInfoValue::from_core((*r)[i]));
    if (!info) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), info);
  }
  return list.release();
}

rt::Task<std::optional<code::SubAgentInfo>> info_task(Core core, std::string id) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return core->orchestrator.get_subagent_info(id);
}

constexpr const char* kIdNames[] = {"id"};
constexpr ParamSpec kInfo{"Orchestrator.get_subagent_info()", kIdNames, 1, 1};

PyObject* get_subagent_info(Instance<V>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  auto r = run_blocking(info_task(self.value.core, std::move(id)));
  if (!r) return nullptr;
  // An id with no sub-agent gives None instead of an error.
  if (!*r) Py_RETURN_NONE;
  return make_instance(SubAgentInfoValue::from_core(**r));
}

PyObject* get_active_activities(Instance<V>& self) {
  auto r = run_blocking(
      read_task<std::map<std::string, code::SubAgentActivity>, &active_activities>(self.value.core));
  if (!r) return nullptr;
  return pairs(*r, [](const code::SubAgentActivity& a) {
    return make_instance(SubAgentActivityValue::from_core(a));
  });
}

// --- control and waiting

rt::Task<Result<void, CodeError>> control_task(Core core, std::string id, code::ControlSignal signal) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->orchestrator.send_control(std::move(id), std::move(signal));
}

template <class Signal>
PyObject* control(Instance<V>& self, const Args& a, const char* prefix) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  // The signal type is default-constructed and wrapped in a ControlSignal. The three control
  // methods differ only in Signal and in the prefix of their error.
  auto r = run_blocking(control_task(self.value.core, std::move(id), code::ControlSignal(Signal{})));
  if (!r) return nullptr;
  if (!*r) return raise_prefixed(prefix, r->error());
  Py_RETURN_NONE;
}

constexpr ParamSpec kPause{"Orchestrator.pause_subagent()", kIdNames, 1, 1};
constexpr ParamSpec kResumeSubagent{"Orchestrator.resume_subagent()", kIdNames, 1, 1};
constexpr ParamSpec kCancel{"Orchestrator.cancel_subagent()", kIdNames, 1, 1};

PyObject* pause_subagent(Instance<V>& self, const Args& a) {
  return control<code::signal::Pause>(self, a, "Pause failed: ");
}
PyObject* resume_subagent(Instance<V>& self, const Args& a) {
  return control<code::signal::Resume>(self, a, "Resume failed: ");
}
PyObject* cancel_subagent(Instance<V>& self, const Args& a) {
  return control<code::signal::Cancel>(self, a, "Cancel failed: ");
}

// The mutex is held for each count only, so control calls from other threads pass between polls.
rt::Task<bool> wait_all_task(Core core) {
  // The loop has no time limit; it ends only when the active count reaches zero.
  for (;;) {
    {
      rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
      if (core->orchestrator.active_count() == 0) co_return true;
    }
    // The guard's scope ends before this sleep, so the mutex is free for the whole 100 ms.
    co_await rt::sleep(kWaitPoll);
  }
}

PyObject* wait_all(Instance<V>& self) {
  if (!run_blocking(wait_all_task(self.value.core))) return nullptr;
  Py_RETURN_NONE;
}

// --- external tasks

rt::Task<std::vector<code::ExternalTask>> pending_task(Core core, std::string id) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->orchestrator.pending_external_tasks_for(std::move(id));
}

constexpr const char* kSubagentIdNames[] = {"subagent_id"};
constexpr ParamSpec kPending{"Orchestrator.pending_external_tasks_for()", kSubagentIdNames, 1, 1};

PyObject* pending_external_tasks_for(Instance<V>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  auto r = run_blocking(pending_task(self.value.core, std::move(id)));
  if (!r) return nullptr;
  // Each task becomes a dict with task_id, command_type, payload and lane.
  return external_tasks_to_py(*r);
}

rt::Task<bool> complete_task(Core core, std::string id, std::string task_id, bool success,
                             json::Value result, std::optional<std::string> error) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->orchestrator.complete_external_task(
      std::move(id), std::move(task_id), success, std::move(result), std::move(error));
}

constexpr const char* kCompleteNames[] = {"subagent_id", "task_id", "success", "result", "error"};
// Five parameters, of which the first three are required; `result` and `error` may be left out.
constexpr ParamSpec kComplete{"Orchestrator.complete_external_task()", kCompleteNames, 5, 3};

PyObject* complete_external_task(Instance<V>& self, const Args& a) {
  std::string id, task_id;
  StrictBool success;
  std::optional<StrictText> result;
  std::optional<std::string> error;
  if (!a.read(0, id) || !a.read(1, task_id) || !a.read(2, success) || !a.read(3, result) ||
      !a.read(4, error))
    return nullptr;
  // Text that is not one JSON value completes with null.
  json::Value value;
  // A missing `result` also leaves `value` at its default.
  if (result) {
    if (auto parsed = json::parse(result->text)) value = std::move(*parsed);
  }
  auto r = run_blocking(complete_task(self.value.core, std::move(id), std::move(task_id),
                                      success.value, std::move(value), std::move(error)));
  if (!r) return nullptr;
  // The core's boolean, as True or False.
  return to_py(*r);
}

PyObject* orchestrator_repr(Instance<V>&) { return to_py("Orchestrator(...)"); }

ClassSpec orchestrator_spec() {
  // The docstrings below start with a signature line ending in "--", which Python reads as the
  // method's text signature.
  ClassSpec s = value_class<V>("builtins.Orchestrator", "Agent Orchestrator for main-sub agent coordination.");
  s.methods = {
      static_def("create", &static_method<kOrchestratorCreate, &orchestrator_create>,
                 "create(agent=None)\n--\n\n"
                 "Create a new orchestrator.\n\n"
                 "Args:\n"
                 "    agent: Optional `Agent` instance. When provided, spawned SubAgents\n"
                 "           execute real LLM calls using the agent's configuration.\n"
                 "           When omitted, SubAgents run in placeholder mode."),
      fastcall_def("spawn_subagent", &method<V, Access::shared, kSpawnSubagent, &spawn_subagent>,
                   "spawn_subagent($self, config)\n--\n\nSpawn a new SubAgent."),
      fastcall_def("spawn", &method<V, Access::shared, kSpawn, &spawn>,
                   "spawn($self, slot)\n--\n\n"
                   "Spawn a subagent from a unified `AgentSlot` declaration.\n\n"
                   "Convenience wrapper over `spawn_subagent` that accepts the unified slot\n"
                   "type.  The `role` field is ignored for standalone spawning \u2014 use\n"
                   "`run_team` for team-based workflows."),
      fastcall_def("run_team", &method<V, Access::shared, kRunTeam, &run_team>,
                   "run_team($self, goal, workspace, slots)\n--\n\n"
                   "Run a goal through a Lead \u2192 Worker \u2192 Reviewer team built from AgentSlots.\n\n"
                   "Requires the orchestrator to be created with `create(agent=...)` \u2014 returns\n"
                   "an error if no backing Agent is configured.  Each slot's `role` field\n"
                   "determines its position in the team; slots without a role default to Worker.\n\n"
                   "Returns a `TeamRunResult` with `done_tasks`, `rejected_tasks`, and `rounds`."),
      noargs_def("active_count", &method_noargs<V, Access::shared, &active_count>,
                 "active_count($self)\n--\n\nGet active SubAgent count."),
      noargs_def("list_subagents", &method_noargs<V, Access::shared, &list_subagents>,
                 "list_subagents($self)\n--\n\nGet all SubAgent information list."),
      fastcall_def("get_subagent_info", &method<V, Access::shared, kInfo, &get_subagent_info>,
                   "get_subagent_info($self, id)\n--\n\nGet specific SubAgent information."),
      noargs_def("get_active_activities", &method_noargs<V, Access::shared, &get_active_activities>,
                 "get_active_activities($self)\n--\n\nGet all active SubAgent activities."),
      noargs_def("get_all_states", &method_noargs<V, Access::shared, &get_all_states>,
                 "get_all_states($self)\n--\n\nGet all SubAgent states."),
      fastcall_def("pause_subagent", &method<V, Access::shared, kPause, &pause_subagent>,
                   "pause_subagent($self, id)\n--\n\nPause a SubAgent."),
      fastcall_def("resume_subagent", &method<V, Access::shared, kResumeSubagent, &resume_subagent>,
                   "resume_subagent($self, id)\n--\n\nResume a SubAgent."),
      fastcall_def("cancel_subagent", &method<V, Access::shared, kCancel, &cancel_subagent>,
                   "cancel_subagent($self, id)\n--\n\nCancel a SubAgent."),
      noargs_def("wait_all", &method_noargs<V, Access::shared, &wait_all>,
                 "wait_all($self)\n--\n\nWait for all SubAgents to complete."),
      fastcall_def("pending_external_tasks_for",
                   &method<V, Access::shared, kPending, &pending_external_tasks_for>,
                   "pending_external_tasks_for($self, subagent_id)\n--\n\n"
                   "Return any external tasks currently waiting for the given SubAgent.\n\n"
                   "Each item is a dict with keys: `task_id`, `command_type`, `payload` (JSON string), `lane`.\n"
                   "Returns an empty list when no tasks are pending or the SubAgent is not found."),
      fastcall_def("complete_external_task",
                   &method<V, Access::shared, kComplete, &complete_external_task>,
                   "complete_external_task($self, subagent_id, task_id, success, result=None, error=None)\n--\n\n"
                   "Complete an external task dispatched to a remote worker.\n\n"
                   "Returns `True` if the task was found and completed, `False` if no\n"
                   "session with the given `subagent_id` is currently registered.\n\n"
                   "`result` should be a JSON-serializable object or `None`."),
  };
  // Only the repr slot is added; it gives the same fixed text for every instance.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &orchestrator_repr>)}};
  return s;
}

}  // namespace

// The class cell is built from orchestrator_spec on the first call and reused after that.
ClassCell& OrchestratorValue::py_class() {
  static ClassCell cell(&orchestrator_spec);
  return cell;
}

}  // namespace ovrin::py
