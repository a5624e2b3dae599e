/*
 * Exposes team coordination to Python through six classes: TeamConfig, TeamTask, TeamTaskBoard,
 * Team, TeamRunResult and TeamRunner. A Team keeps its code::Team in a shared core behind a mutex.
 * Passing it to TeamRunner moves that object out and empties the core, so later Team calls raise
 * kConsumed, report False or 0, or print Team(consumed). Alternatively, TeamRunner.create makes
 * its own default team together with an agent-backed session factory. Runner calls that await
 * (add_lead, add_worker, add_reviewer, bind_agent, run_until_done) run a coroutine through
 * run_blocking that holds the runner's async mutex. The other locked calls use lock_released on
 * the same mutex. Board and task objects are produced from the team's task_board() handle and from
 * snapshots of its tasks.
 */
#include "python/team.hpp"

#include <filesystem>

#include "core/orchestrator/agent_registry.hpp"
#include "core/session/agent_orchestration.hpp"
#include "platform/text/quote.hpp"
#include "python/agent.hpp"
#include "python/kit/bridge.hpp"
#include "python/records.hpp"
#include "python/session.hpp"

namespace ovrin::py {
namespace {

using code::CodeError;
using code::TeamRole;
using code::TeamTaskStatus;

// Raised by add_member and task_board once runner_new has emptied the Team's core.
constexpr std::string_view kConsumed = "Team has been consumed by a TeamRunner";
// task_repr shortens descriptions to this many characters with cut_text before quoting them.
constexpr std::size_t kDescriptionCut = 60;

// Turns a CodeError into a RuntimeError carrying its to_string text. It returns whatever raise
// returns, so callers can return it directly.
PyObject* raise_error(const CodeError& e) { return raise(PyExc_RuntimeError, e.to_string()); }

// Accepts only the exact team_role_name of Lead, Worker or Reviewer. Any other text raises
// ValueError and returns nullopt, so callers only need to return nullptr.
std::optional<TeamRole> parse_role(const std::string& name) {
  for (TeamRole r : {TeamRole::Lead, TeamRole::Worker, TeamRole::Reviewer}) {
    if (name == code::team_role_name(r)) return r;
  }
  raise(PyExc_ValueError, "Invalid role '" + name + "'. Expected: lead, worker, reviewer");
  return std::nullopt;
}

// Same scheme as parse_role for the five task states. For example, "in_review" maps to InReview,
// while "review" raises ValueError.
std::optional<TeamTaskStatus> parse_status(const std::string& name) {
  for (TeamTaskStatus s : {TeamTaskStatus::Open, TeamTaskStatus::InProgress, TeamTaskStatus::InReview,
                           TeamTaskStatus::Done, TeamTaskStatus::Rejected}) {
    if (name == code::team_task_status_name(s)) return s;
  }
  raise(PyExc_ValueError, "Invalid task status '" + name +
                              "'. Expected: open, in_progress, in_review, done, rejected");
  return std::nullopt;
}

// None and an empty list both give a registry built from an empty path list. Each string becomes
// one filesystem path, in order.
code::AgentRegistryHandle registry_of(const std::optional<TextList>& dirs) {
  std::vector<std::filesystem::path> paths;
  if (dirs) paths.assign(dirs->items.begin(), dirs->items.end());
  return code::AgentRegistry::with_dirs(paths);
}

// --- TeamConfig

constexpr const char* kTeamConfigNames[] = {"max_tasks", "channel_buffer", "max_rounds", "poll_interval_ms"};
// All four arguments are optional; the signature string advertises 50, 128, 10 and 200 as their
// defaults.
constexpr ParamSpec kTeamConfigNew{"TeamConfig.__new__()", kTeamConfigNames, 4, 0};

// Reads the four slots in order straight into out's fields. The && chain stops at the first failed
// conversion.
bool team_config_new(const Args& a, TeamConfigValue& out) {
  return a.read(0, out.max_tasks) && a.read(1, out.channel_buffer) && a.read(2, out.max_rounds) &&
         a.read(3, out.poll_interval_ms);
}

// channel_buffer is not shown in the repr.
PyObject* config_repr(Instance<TeamConfigValue>& self) {
  const TeamConfigValue& c = self.value;
  return to_py("TeamConfig(max_tasks=" + std::to_string(c.max_tasks) +
               ", max_rounds=" + std::to_string(c.max_rounds) +
               ", poll_interval_ms=" + std::to_string(c.poll_interval_ms) + ")");
}

ClassSpec team_config_spec() {
  using V = TeamConfigValue;
  ClassSpec s = value_class<V>(
      "builtins.TeamConfig",
      "Team configuration.\n\n"
      "Args:\n"
      "    max_tasks: Maximum concurrent tasks on the board (default: 50)\n"
      "    channel_buffer: Message channel buffer size (default: 128)\n"
      "    max_rounds: Maximum coordinator rounds before run_until_done exits (default: 10)\n"
      "    poll_interval_ms: Worker/Reviewer polling interval in ms (default: 200)");
  s.signature = "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)";
  s.new_fn = &constructor<V, kTeamConfigNew, &team_config_new>;
  // settable_field lets each field be reassigned after construction. Team copies the values only
  // when it is built.
  s.properties = {settable_field<V, &V::max_tasks>("max_tasks", "Most tasks on the board."),
                  settable_field<V, &V::channel_buffer>("channel_buffer",
                                                        "Room of each member's mailbox."),
                  settable_field<V, &V::max_rounds>("max_rounds", "Most coordinator rounds."),
                  settable_field<V, &V::poll_interval_ms>("poll_interval_ms",
                                                          "Pause between board polls (ms).")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &config_repr>)}};
  return s;
}

// --- TeamTask

PyObject* task_status(Instance<TeamTaskValue>& self) {
  // Status is returned as its name string, the same names parse_status accepts, rather than as an
  // enum object.
  return to_py(code::team_task_status_name(self.value.task.status));
}

// Converts any TeamTask member with to_py. Used for id, description, posted_by, assigned_to,
// result and both timestamps.
template <auto Member>
PyObject* task_field(Instance<TeamTaskValue>& self) {
  return to_py(self.value.task.*Member);
}

// id is wrapped in plain single quotes. description is cut to kDescriptionCut characters, then
// quoted with debug_quoted.
PyObject* task_repr(Instance<TeamTaskValue>& self) {
  const code::TeamTask& t = self.value.task;
  return to_py("TeamTask(id='" + t.id + "', status='" +
               std::string(code::team_task_status_name(t.status)) +
               "', description=" + text::debug_quoted(cut_text(t.description, kDescriptionCut)) + ")");
}

ClassSpec task_spec() {
  using V = TeamTaskValue;
  using T = code::TeamTask;
  // No new_fn is set here. This file creates TeamTask objects only through task_or_none and
  // task_list, each wrapping a copy taken from the board or a result.
  ClassSpec s = value_class<V>("builtins.TeamTask", "A task on the team board (read-only snapshot).");
  s.properties = {computed<V, &task_field<&T::id>>("id", "Id of the task."),
                  computed<V, &task_field<&T::description>>("description", "What is to be done."),
                  computed<V, &task_field<&T::posted_by>>("posted_by", "Member that posted it."),
                  computed<V, &task_field<&T::assigned_to>>("assigned_to",
                                                            "Member working on it, or None."),
                  computed<V, &task_status>("status",
                                            "open, in_progress, in_review, done or rejected."),
                  computed<V, &task_field<&T::result>>("result", "The worker's result, or None."),
                  computed<V, &task_field<&T::created_at>>("created_at",
                                                           "When it was posted (Unix s)."),
                  computed<V, &task_field<&T::updated_at>>("updated_at",
                                                           "When it last changed (Unix s).")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &task_repr>)}};
  return s;
}

// None covers both an unknown id from get and nothing to claim from claim.
PyObject* task_or_none(std::optional<code::TeamTask> t) {
  if (!t) Py_RETURN_NONE;
  return make_instance(TeamTaskValue{std::move(*t)});
}

PyObject* task_list(std::vector<code::TeamTask> tasks) {
  // The list is created at full length with NULL slots and filled by PyList_SET_ITEM, which takes
  // over each new reference.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tasks.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    PyObject* t = make_instance(TeamTaskValue{std::move(tasks[i])});
    // If one instance fails, the Ref frees the partly filled list. Slots not yet set are still
    // NULL, and the error from make_instance is passed on.
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

// --- TeamTaskBoard

using BV = TeamTaskBoardValue;

constexpr const char* kPostNames[] = {"description", "posted_by", "assign_to"};
constexpr ParamSpec kPost{"TeamTaskBoard.post()", kPostNames, 3, 2};

// The board's post result goes through to_py; per the docstring it is the new task id, or None
// when the board is full. assign_to may be omitted or None.
PyObject* board_post(Instance<BV>& self, const Args& a) {
  std::string description, posted_by;
  std::optional<std::string> assign_to;
  if (!a.read(0, description) || !a.read(1, posted_by) || !a.read(2, assign_to)) return nullptr;
  return to_py(self.value.board->post(std::move(description), std::move(posted_by), std::move(assign_to)));
}

constexpr const char* kMemberNames[] = {"member_id"};
constexpr ParamSpec kClaim{"TeamTaskBoard.claim()", kMemberNames, 1, 1};

// The task claimed for this member comes back as a TeamTask snapshot, or None when there is
// nothing to claim.
PyObject* board_claim(Instance<BV>& self, const Args& a) {
  std::string member;
  if (!a.read(0, member)) return nullptr;
  return task_or_none(self.value.board->claim(member));
}

constexpr const char* kCompleteNames[] = {"task_id", "result"};
constexpr ParamSpec kComplete{"TeamTaskBoard.complete()", kCompleteNames, 2, 2};

// The board's bool result becomes Python True or False; per the docstring, False means no task had
// that id.
PyObject* board_complete(Instance<BV>& self, const Args& a) {
  std::string id, result;
  if (!a.read(0, id) || !a.read(1, result)) return nullptr;
  return to_py(self.value.board->complete(id, std::move(result)));
}

constexpr const char* kTaskNames[] = {"task_id"};
constexpr ParamSpec kApprove{"TeamTaskBoard.approve()", kTaskNames, 1, 1};
constexpr ParamSpec kReject{"TeamTaskBoard.reject()", kTaskNames, 1, 1};
constexpr ParamSpec kGet{"TeamTaskBoard.get()", kTaskNames, 1, 1};

// Returns the board's bool as is; per the docstring, only a task in in_review counts as found.
PyObject* board_approve(Instance<BV>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  return to_py(self.value.board->approve(id));
}

// Per the docstring, a rejected task goes back to open, so claim can hand it out again.
PyObject* board_reject(Instance<BV>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  return to_py(self.value.board->reject(id));
}

// A snapshot taken at call time; later board changes do not update the returned object.
PyObject* board_get(Instance<BV>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  return task_or_none(self.value.board->get(id));
}

constexpr const char* kStatusNames[] = {"status"};
constexpr ParamSpec kByStatus{"TeamTaskBoard.by_status()", kStatusNames, 1, 1};

// The status string is checked before the board is touched. An unknown name raises ValueError and
// never reaches by_status.
PyObject* board_by_status(Instance<BV>& self, const Args& a) {
  std::string name;
  if (!a.read(0, name)) return nullptr;
  std::optional<TeamTaskStatus> status = parse_status(name);
  if (!status) return nullptr;
  return task_list(self.value.board->by_status(*status));
}

constexpr ParamSpec kByAssignee{"TeamTaskBoard.by_assignee()", kMemberNames, 1, 1};

// An unknown member gives whatever list the board returns, converted element by element.
PyObject* board_by_assignee(Instance<BV>& self, const Args& a) {
  std::string member;
  if (!a.read(0, member)) return nullptr;
  return task_list(self.value.board->by_assignee(member));
}

// Packs the five counters into a tuple in the fixed order open, in_progress, in_review, done,
// rejected. The "n" format needs each counter cast to Py_ssize_t.
PyObject* board_stats(Instance<BV>& self) {
  code::TeamTaskStats s = self.value.board->stats();
  return Py_BuildValue("(nnnnn)", static_cast<Py_ssize_t>(s.open), static_cast<Py_ssize_t>(s.in_progress),
                       static_cast<Py_ssize_t>(s.in_review), static_cast<Py_ssize_t>(s.done),
                       static_cast<Py_ssize_t>(s.rejected));
}

// Backs len(board) through Py_sq_length, so len gives the board's total task count.
std::optional<uint64_t> board_len(Instance<BV>& self) { return self.value.board->len(); }

// stats and len are two separate board calls, so the repr reflects each at the moment it is read.
PyObject* board_repr(Instance<BV>& self) {
  const code::TeamTaskBoard& b = *self.value.board;
  code::TeamTaskStats s = b.stats();
  return to_py("TeamTaskBoard(total=" + std::to_string(b.len()) + ", open=" + std::to_string(s.open) +
               ", in_progress=" + std::to_string(s.in_progress) + ", in_review=" +
               std::to_string(s.in_review) + ", done=" + std::to_string(s.done) +
               ", rejected=" + std::to_string(s.rejected) + ")");
}

ClassSpec board_spec() {
  ClassSpec s = value_class<BV>("builtins.TeamTaskBoard", "Shared task board for team coordination.");
  s.methods = {
      fastcall_def("post", &method<BV, Access::shared, kPost, &board_post>,
                   "post($self, description, posted_by, assign_to=None)\n--\n\n"
                   "Post a new task. Returns the task ID, or None if the board is full.\n\n"
                   "Args:\n"
                   "    description: Task description\n"
                   "    posted_by: Member ID posting the task\n"
                   "    assign_to: Optional member ID to pre-assign the task to"),
      fastcall_def("claim", &method<BV, Access::shared, kClaim, &board_claim>,
                   "claim($self, member_id)\n--\n\nClaim the next open or rejected task for a member."),
      fastcall_def("complete", &method<BV, Access::shared, kComplete, &board_complete>,
                   "complete($self, task_id, result)\n--\n\n"
                   "Mark a task as complete with a result. Returns True if found."),
      fastcall_def("approve", &method<BV, Access::shared, kApprove, &board_approve>,
                   "approve($self, task_id)\n--\n\n"
                   "Approve a task (reviewer action). Returns True if found in InReview state."),
      fastcall_def("reject", &method<BV, Access::shared, kReject, &board_reject>,
                   "reject($self, task_id)\n--\n\n"
                   "Reject a task back to open (reviewer action). Returns True if found."),
      fastcall_def("get", &method<BV, Access::shared, kGet, &board_get>,
                   "get($self, task_id)\n--\n\nGet a task by ID."),
      fastcall_def("by_status", &method<BV, Access::shared, kByStatus, &board_by_status>,
                   "by_status($self, status)\n--\n\n"
                   "Get all tasks with a given status string.\n\n"
                   "Args:\n"
                   "    status: One of \"open\", \"in_progress\", \"in_review\", \"done\", \"rejected\""),
      fastcall_def("by_assignee", &method<BV, Access::shared, kByAssignee, &board_by_assignee>,
                   "by_assignee($self, member_id)\n--\n\nGet all tasks assigned to a member."),
      noargs_def("stats", &method_noargs<BV, Access::shared, &board_stats>,
                 "stats($self)\n--\n\nSummary stats as (open, in_progress, in_review, done, rejected)."),
  };
  // Registering Py_sq_length is what makes len() work on a TeamTaskBoard.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<BV, Access::shared, &board_repr>)},
             {Py_sq_length, reinterpret_cast<void*>(&length<BV, &board_len>)}};
  return s;
}

// Wraps a board handle from either Team.task_board or TeamRunner.task_board in a new TeamTaskBoard
// object.
PyObject* make_board(code::TeamTaskBoardHandle board) {
  return make_instance(TeamTaskBoardValue{std::move(board)});
}

// --- Team

using TV = TeamValue;

constexpr const char* kTeamNames[] = {"name", "config"};
constexpr ParamSpec kTeamNew{"Team.__new__()", kTeamNames, 2, 1};

// The name is required. config may be omitted or None, which keeps a default-constructed
// code::TeamConfig. Anything that is not a TeamConfig instance raises TypeError naming config.
bool team_new(const Args& a, TV& out) {
  std::string name;
  if (!a.read(0, name)) return false;
  code::TeamConfig config;
  if (a[1] && a[1] != Py_None) {
    TeamConfigValue v;
    if (!read_instance(a[1], v)) {
      name_type_error("config");
      return false;
    }
    // Assigning the TeamConfigValue converts it into the code::TeamConfig, using the values it
    // holds at this moment.
    config = v;
  }
  // The team sits in a shared core so that runner_new can later take it out of the very same core
  // this object holds.
  out.core = std::make_shared<TeamCore>(code::Team(std::move(name), config));
  return true;
}

constexpr const char* kAddMemberNames[] = {"member_id", "role"};
constexpr ParamSpec kAddMember{"Team.add_member()", kAddMemberNames, 2, 2};

// The role is checked before locking, so an invalid role raises ValueError even on a consumed
// team.
PyObject* team_add_member(Instance<TV>& self, const Args& a) {
  std::string id, role_name;
  if (!a.read(0, id) || !a.read(1, role_name)) return nullptr;
  std::optional<TeamRole> role = parse_role(role_name);
  if (!role) return nullptr;
  // The local shared_ptr keeps the core alive for the whole call, including while lock_released
  // waits.
  std::shared_ptr<TeamCore> core = self.value.core;
  auto guard = lock_released(core->mutex);
  // An empty guard means locking failed; nullptr is returned without raising anything further
  // here.
  if (!guard) return nullptr;
  if (!core->object) return raise(PyExc_RuntimeError, kConsumed);
  core->object->add_member(id, *role);
  Py_RETURN_NONE;
}

constexpr ParamSpec kRemoveMember{"Team.remove_member()", kMemberNames, 1, 1};

// On a consumed team this returns False rather than raising, unlike add_member and task_board.
PyObject* team_remove_member(Instance<TV>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  std::shared_ptr<TeamCore> core = self.value.core;
  auto guard = lock_released(core->mutex);
  if (!guard) return nullptr;
  return to_py(core->object && core->object->remove_member(id));
}

// A consumed team reports 0 members instead of raising.
PyObject* team_member_count(Instance<TV>& self) {
  std::shared_ptr<TeamCore> core = self.value.core;
  auto guard = lock_released(core->mutex);
  if (!guard) return nullptr;
  return to_py(static_cast<uint64_t>(core->object ? core->object->member_count() : 0));
}

// The board handle is taken under the lock but wrapped after it, and the resulting object stays
// usable after the team is consumed.
PyObject* team_task_board(Instance<TV>& self) {
  std::shared_ptr<TeamCore> core = self.value.core;
  auto guard = lock_released(core->mutex);
  if (!guard) return nullptr;
  if (!core->object) return raise(PyExc_RuntimeError, kConsumed);
  return make_board(core->object->task_board());
}

// Shows name and member count, or Team(consumed) once a runner has taken the team.
PyObject* team_repr(Instance<TV>& self) {
  std::shared_ptr<TeamCore> core = self.value.core;
  auto guard = lock_released(core->mutex);
  if (!guard) return nullptr;
  if (!core->object) return to_py("Team(consumed)");
  return to_py("Team(name='" + core->object->name() +
               "', members=" + std::to_string(core->object->member_count()) + ")");
}

ClassSpec team_spec() {
  ClassSpec s = value_class<TV>(
      "builtins.Team",
      "Multi-agent team coordinator.\n\n"
      "Create the team, add members, then pass it to `TeamRunner` to execute.\n\n"
      "Args:\n"
      "    name: Team name\n"
      "    config: Optional `TeamConfig` (uses defaults if not provided)\n\n"
      "Example::\n\n"
      "    team = Team(\"refactor-auth\")\n"
      "    team.add_member(\"lead\", \"lead\")\n"
      "    team.add_member(\"worker-1\", \"worker\")\n"
      "    team.add_member(\"reviewer\", \"reviewer\")\n"
      "    runner = TeamRunner(team)\n"
      "    runner.bind_session(\"lead\", session)\n"
      "    result = runner.run_until_done(\"Refactor the auth module\")");
  s.signature = "(name, config=None)";
  s.new_fn = &constructor<TV, kTeamNew, &team_new>;
  s.methods = {
      fastcall_def("add_member", &method<TV, Access::shared, kAddMember, &team_add_member>,
                   "add_member($self, member_id, role)\n--\n\n"
                   "Add a member to the team.\n\n"
                   "Args:\n"
                   "    member_id: Unique member identifier\n"
                   "    role: One of \"lead\", \"worker\", \"reviewer\""),
      fastcall_def("remove_member", &method<TV, Access::shared, kRemoveMember, &team_remove_member>,
                   "remove_member($self, member_id)\n--\n\n"
                   "Remove a member from the team. Returns True if the member was found."),
      noargs_def("member_count", &method_noargs<TV, Access::shared, &team_member_count>,
                 "member_count($self)\n--\n\nNumber of registered members."),
      noargs_def("task_board", &method_noargs<TV, Access::shared, &team_task_board>,
                 "task_board($self)\n--\n\n"
                 "Get the shared task board (can be used to inspect tasks after creation)."),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<TV, Access::shared, &team_repr>)}};
  return s;
}

// --- TeamRunResult

using RV = TeamRunResultValue;

// task_list takes its vector by value, so this copies done_tasks. Every read builds new TeamTask
// objects and leaves the stored list intact.
PyObject* result_done(Instance<RV>& self) { return task_list(self.value.done_tasks); }
// Same copying as result_done, for the rejected tasks.
PyObject* result_rejected(Instance<RV>& self) { return task_list(self.value.rejected_tasks); }

// Shows only the counts of done and rejected tasks, plus rounds.
PyObject* result_repr(Instance<RV>& self) {
  return to_py("TeamRunResult(done=" + std::to_string(self.value.done_tasks.size()) +
               ", rejected=" + std::to_string(self.value.rejected_tasks.size()) +
               ", rounds=" + std::to_string(self.value.rounds) + ")");
}

ClassSpec result_spec() {
  ClassSpec s = value_class<RV>("builtins.TeamRunResult", "Result returned by `TeamRunner.run_until_done()`.");
  s.properties = {computed<RV, &result_done>("done_tasks", "Tasks approved by the reviewer."),
                  computed<RV, &result_rejected>("rejected_tasks", "Tasks left rejected."),
                  field<RV, &RV::rounds>("rounds", "Coordinator rounds the run took.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<RV, Access::shared, &result_repr>)}};
  return s;
}

// --- TeamRunner

using UV = TeamRunnerValue;
using RunnerCore = std::shared_ptr<TeamRunnerCore>;

constexpr const char* kRunnerNames[] = {"team"};
constexpr ParamSpec kRunnerNew{"TeamRunner.__new__()", kRunnerNames, 1, 1};

// Only a Team instance is accepted; anything else raises TypeError naming team. The TeamValue read
// here holds the same core as the caller's Team, so emptying it below is visible through that
// Team.
bool runner_new(const Args& a, UV& out) {
  TeamValue team;
  if (!read_instance(a[0], team)) {
    name_type_error("team");
    return false;
  }
  auto guard = lock_released(team.core->mutex);
  // An empty guard means locking failed, and construction fails without raising anything further
  // here.
  if (!guard) return false;
  // A second TeamRunner on the same Team reaches this branch, because the first one reset the
  // object.
  if (!team.core->object) {
    raise(PyExc_RuntimeError, "Team has already been consumed by another TeamRunner");
    return false;
  }
  code::Team taken = std::move(*team.core->object);
  // Moving out leaves a moved-from Team still stored. reset empties it, and every Team method and
  // a later TeamRunner test for exactly that.
  team.core->object.reset();
  out.core = std::make_shared<TeamRunnerCore>(code::TeamRunner(std::move(taken)));
  return true;
}

constexpr const char* kRunnerCreateNames[] = {"agent", "workspace", "agent_dirs"};
constexpr ParamSpec kRunnerCreate{"TeamRunner.create()", kRunnerCreateNames, 3, 2};

// Static constructor that never touches a Python Team. It builds a fresh team named "team" with
// default TeamConfig, and a session factory from the agent, workspace and registry. agent_dirs may
// be omitted or None.
PyObject* runner_create(const Args& a) {
  AgentValue agent;
  if (!read_instance(a[0], agent)) {
    name_type_error("agent");
    return nullptr;
  }
  std::string workspace;
  std::optional<TextList> dirs;
  if (!a.read(1, workspace) || !a.read(2, dirs)) return nullptr;
  code::Team team("team", code::TeamConfig{});
  auto sessions = code::agent_member_sessions(std::move(agent.agent), std::move(workspace), registry_of(dirs));
  return make_instance(UV{std::make_shared<TeamRunnerCore>(code::TeamRunner(std::move(team), std::move(sessions)))});
}

// Chooses which of add_lead, add_worker or add_reviewer add_member_task awaits.
enum class MemberKind { lead, worker, reviewer };

// Takes the core by value so the runner stays alive for the whole coroutine. The mutex guard is
// held across the awaited add call, so member additions on one runner never overlap.
rt::Task<Result<void, CodeError>> add_member_task(RunnerCore core, MemberKind kind, std::string definition,
                                                  code::MemberOptions options) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  switch (kind) {
    case MemberKind::lead:
      co_return co_await core->object.add_lead(std::move(definition), std::move(options));
    case MemberKind::worker:
      co_return co_await core->object.add_worker(std::move(definition), std::move(options));
    case MemberKind::reviewer:
      co_return co_await core->object.add_reviewer(std::move(definition), std::move(options));
  }
  // Reached only by a MemberKind value outside the three cases above, and returns an internal
  // error.
  co_return unexpected(CodeError::internal(code::GeneralError("unknown member kind")));
}

constexpr const char* kMemberMethodNames[] = {"agent_name", "workspace",      "model", "role", "guidelines",
                                              "response_style", "extra", "max_tool_rounds"};
// Per the docstring, agent_name is the only positional argument and the other seven are
// keyword-only. The read indices in runner_add follow kMemberMethodNames.
constexpr ParamSpec kAddLead{"TeamRunner.add_lead()", kMemberMethodNames, 1, 1, 7};
constexpr ParamSpec kAddWorker{"TeamRunner.add_worker()", kMemberMethodNames, 1, 1, 7};
constexpr ParamSpec kAddReviewer{"TeamRunner.add_reviewer()", kMemberMethodNames, 1, 1, 7};

// Shared body for the three add methods; Kind is fixed per method at compile time. Each argument
// is read straight into MemberOptions or MemberPromptSlots.
template <MemberKind Kind>
PyObject* runner_add(Instance<UV>& self, const Args& a) {
  std::string definition;
  code::MemberOptions options;
  code::MemberPromptSlots slots;
  if (!a.read(0, definition) || !a.read(1, options.workspace) || !a.read(2, options.model) ||
      !a.read(3, slots.role) || !a.read(4, slots.guidelines) || !a.read(5, slots.response_style) ||
      !a.read(6, slots.extra) || !a.read(7, options.max_tool_rounds))
    return nullptr;
  // prompt_slots is filled only if at least one of role, guidelines, response_style or extra was
  // given. When all four are omitted it stays unset and the definition and agent fallbacks apply.
  if (slots != code::MemberPromptSlots{}) options.prompt_slots = std::move(slots);
  // run_blocking waits for the coroutine. An empty outcome returns nullptr, while a CodeError
  // becomes RuntimeError through raise_error.
  auto r = run_blocking(add_member_task(self.value.core, Kind, std::move(definition), std::move(options)));
  if (!r) return nullptr;
  if (!*r) return raise_error(r->error());
  Py_RETURN_NONE;
}

constexpr const char* kBindSessionNames[] = {"member_id", "session"};
constexpr ParamSpec kBindSession{"TeamRunner.bind_session()", kBindSessionNames, 2, 2};

// The member id is read first, then the session must be a Session instance, or TypeError names
// session. The session is moved into a SessionMemberExecutor before the runner is locked.
PyObject* runner_bind_session(Instance<UV>& self, const Args& a) {
  std::string member;
  if (!a.read(0, member)) return nullptr;
  SessionValue session;
  if (!read_instance(a[1], session)) {
    name_type_error("session");
    return nullptr;
  }
  auto executor = std::make_shared<code::SessionMemberExecutor>(std::move(session.session));
  RunnerCore core = self.value.core;
  auto guard = lock_released(core->mutex);
  if (!guard) return nullptr;
  // bind_session is called without awaiting, under lock_released rather than through a coroutine.
  // Its CodeError is raised as RuntimeError.
  Result<void, CodeError> r = core->object.bind_session(member, std::move(executor));
  if (!r) return raise_error(r.error());
  Py_RETURN_NONE;
}

// Same locking pattern as add_member_task: the guard is held while bind_agent is awaited.
rt::Task<Result<void, CodeError>> bind_agent_task(RunnerCore core, std::string member,
                                                  code::MemberSessionFactoryHandle sessions,
                                                  std::string definition) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->object.bind_agent(std::move(member), std::move(sessions), std::move(definition));
}

constexpr const char* kBindAgentNames[] = {"member_id", "agent", "workspace", "agent_name", "agent_dirs"};
constexpr ParamSpec kBindAgent{"TeamRunner.bind_agent()", kBindAgentNames, 5, 4};

// member_id, agent, workspace and agent_name are required and agent_dirs is optional. A non-Agent
// raises TypeError naming agent before workspace or agent_name is read.
PyObject* runner_bind_agent(Instance<UV>& self, const Args& a) {
  std::string member, workspace, definition;
  AgentValue agent;
  std::optional<TextList> dirs;
  if (!a.read(0, member)) return nullptr;
  if (!read_instance(a[1], agent)) {
    name_type_error("agent");
    return nullptr;
  }
  if (!a.read(2, workspace) || !a.read(3, definition) || !a.read(4, dirs)) return nullptr;
  // The session factory is built here from this call's own agent, workspace and directories,
  // independent of anything given to create.
  auto sessions = code::agent_member_sessions(std::move(agent.agent), std::move(workspace), registry_of(dirs));
  auto r = run_blocking(bind_agent_task(self.value.core, std::move(member), std::move(sessions),
                                        std::move(definition)));
  if (!r) return nullptr;
  if (!*r) return raise_error(r->error());
  Py_RETURN_NONE;
}

// No consumed check is needed, since a runner always holds its team. This waits on the same mutex,
// so it blocks while run_until_done holds it.
PyObject* runner_task_board(Instance<UV>& self) {
  RunnerCore core = self.value.core;
  auto guard = lock_released(core->mutex);
  if (!guard) return nullptr;
  return make_board(core->object.team().task_board());
}

// The guard is held for the entire run. add, bind and task_board calls on the same runner wait
// until the run ends.
rt::Task<Result<code::TeamRunResult, CodeError>> run_task(RunnerCore core, std::string goal) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->object.run_until_done(std::move(goal));
}

constexpr const char* kGoalNames[] = {"goal"};
constexpr ParamSpec kRun{"TeamRunner.run_until_done()", kGoalNames, 1, 1};

// A failed run raises RuntimeError with "Team execution failed: " before the error's text. On
// success the result's task lists are moved into a new TeamRunResult.
PyObject* runner_run(Instance<UV>& self, const Args& a) {
  std::string goal;
  if (!a.read(0, goal)) return nullptr;
  auto r = run_blocking(run_task(self.value.core, std::move(goal)));
  if (!r) return nullptr;
  if (!*r) return raise(PyExc_RuntimeError, "Team execution failed: " + r->error().to_string());
  return make_team_run_result(std::move(**r));
}

// Fixed text with no lock, so it never waits on a running team.
PyObject* runner_repr(Instance<UV>&) { return to_py("TeamRunner(...)"); }

// Builds the docstrings for add_lead, add_worker and add_reviewer by pasting string literals: NAME
// starts the signature line, WHAT names the role, and ID adds the sentence about member ids. It is
// undefined right after runner_spec.
#define OVRIN_MEMBER_DOC(NAME, WHAT, ID)                                                              \
  NAME "($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "              \
       "response_style=None, extra=None, max_tool_rounds=None)\n--\n\n"                              \
       "Add a " WHAT " member bound to the named agent definition.\n\n"                              \
       "Requires a runner created with `TeamRunner.create`. " ID "\n\n"                               \
       "Every keyword argument is optional; an omitted one falls back along\n"                       \
       "per-call kwarg  \u2192  AgentDefinition (.yaml/.md)  \u2192  Agent (config.hcl).\n\n"          \
       "Args:\n"                                                                                     \
       "    agent_name: Name of the agent definition (e.g. general, explore)\n"                       \
       "    workspace: Overrides the workspace given to `create` (for a worker, a git\n"               \
       "        worktree isolates it)\n"                                                             \
       "    model: provider/model override; falls back to the definition, then the agent\n"          \
       "    role: Custom role/identity; no definition-level default\n"                               \
       "    guidelines: Custom coding guidelines; no definition-level default\n"                     \
       "    response_style: Custom response style; no definition-level default\n"                    \
       "    extra: Extra instructions; falls back to the definition's prompt\n"                      \
       "    max_tool_rounds: Round limit; falls back to the definition's max_steps, then the\n"       \
       "        agent's configuration"

ClassSpec runner_spec() {
  ClassSpec s = value_class<UV>(
      "builtins.TeamRunner",
      "Binds an agent team to real `Session` executors and runs the workflow.\n\n"
      "The team is consumed on construction (it cannot be used after creating a runner).\n\n"
      "Example::\n\n"
      "    runner = TeamRunner(team)\n"
      "    runner.bind_session(\"lead\", lead_session)\n"
      "    runner.bind_session(\"worker-1\", worker_session)\n"
      "    runner.bind_session(\"reviewer\", reviewer_session)\n"
      "    result = runner.run_until_done(\"Build the feature\")\n"
      "    for task in result.done_tasks:\n"
      "        print(task.id, task.result)");
  s.signature = "(team)";
  s.new_fn = &constructor<UV, kRunnerNew, &runner_new>;
  s.methods = {
      static_def("create", &static_method<kRunnerCreate, &runner_create>,
                 "create(agent, workspace, agent_dirs=None)\n--\n\n"
                 "Create a runner with a default agent context.\n\n"
                 "The agent, workspace and agent directories are stored once, so later\n"
                 "`add_lead`, `add_worker` and `add_reviewer` calls need not repeat them.\n\n"
                 "Args:\n"
                 "    agent: The `Agent` to create sessions from\n"
                 "    workspace: Path to the workspace directory shared by all members\n"
                 "    agent_dirs: Directories to scan for agent definition files"),
      fastcall_def("add_lead", &method<UV, Access::shared, kAddLead, &runner_add<MemberKind::lead>>,
                   OVRIN_MEMBER_DOC("add_lead", "Lead", "The member id is `lead`.")),
      fastcall_def("add_worker", &method<UV, Access::shared, kAddWorker, &runner_add<MemberKind::worker>>,
                   OVRIN_MEMBER_DOC("add_worker", "Worker",
                                    "Worker ids are generated as worker-1, worker-2, ...;\n"
                                    "call it several times for concurrent workers, and give each\n"
                                    "worker a git worktree as its workspace so that concurrent\n"
                                    "writes do not conflict.")),
      fastcall_def("add_reviewer", &method<UV, Access::shared, kAddReviewer, &runner_add<MemberKind::reviewer>>,
                   OVRIN_MEMBER_DOC("add_reviewer", "Reviewer", "The member id is `reviewer`.")),
      fastcall_def("bind_session", &method<UV, Access::shared, kBindSession, &runner_bind_session>,
                   "bind_session($self, member_id, session)\n--\n\n"
                   "Bind a `Session` to a team member.\n\n"
                   "The session acts as the LLM executor for that member's role.\n\n"
                   "Args:\n"
                   "    member_id: The member ID (must match a member added to the team)\n"
                   "    session: A `Session` object created from `Agent.session()`"),
      fastcall_def("bind_agent", &method<UV, Access::shared, kBindAgent, &runner_bind_agent>,
                   "bind_agent($self, member_id, agent, workspace, agent_name, agent_dirs=None)\n--\n\n"
                   "Bind a team member to a named agent definition.\n\n"
                   "Loads the definition by name from the built-in agents and optionally from\n"
                   "additional directories, then creates and binds a session with the\n"
                   "definition's permissions, system prompt, model and step limit applied."),
      noargs_def("task_board", &method_noargs<UV, Access::shared, &runner_task_board>,
                 "task_board($self)\n--\n\nGet the shared task board for inspection."),
      fastcall_def("run_until_done", &method<UV, Access::shared, kRun, &runner_run>,
                   "run_until_done($self, goal)\n--\n\n"
                   "Run the Lead \u2192 Worker \u2192 Reviewer workflow until all tasks are done.\n\n"
                   "1. The lead decomposes `goal` into tasks (JSON answer).\n"
                   "2. Worker members claim and execute tasks concurrently.\n"
                   "3. The reviewer approves or rejects completed tasks.\n"
                   "4. Rejected tasks re-enter the work queue.\n\n"
                   "Args:\n"
                   "    goal: High-level goal to decompose and execute\n\n"
                   "Returns:\n"
                   "    `TeamRunResult` with done_tasks, rejected_tasks, rounds"),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<UV, Access::shared, &runner_repr>)}};
  return s;
}

#undef OVRIN_MEMBER_DOC

}  // namespace

// Moves both task lists out of the run result and copies rounds, the only scalar field.
PyObject* make_team_run_result(code::TeamRunResult result) {
  return make_instance(TeamRunResultValue{std::move(result.done_tasks), std::move(result.rejected_tasks),
                                          result.rounds});
}

// Each py_class below builds its class from the matching spec function on the first call, then
// returns the same cell on every later call.
ClassCell& TeamConfigValue::py_class() {
  static ClassCell cell(&team_config_spec);
  return cell;
}
ClassCell& TeamValue::py_class() {
  static ClassCell cell(&team_spec);
  return cell;
}
ClassCell& TeamTaskBoardValue::py_class() {
  static ClassCell cell(&board_spec);
  return cell;
}
ClassCell& TeamTaskValue::py_class() {
  static ClassCell cell(&task_spec);
  return cell;
}
ClassCell& TeamRunnerValue::py_class() {
  static ClassCell cell(&runner_spec);
  return cell;
}
ClassCell& TeamRunResultValue::py_class() {
  static ClassCell cell(&result_spec);
  return cell;
}

}  // namespace ovrin::py
