/*
 * Builds the Python classes SubAgentConfig and AgentSlot, which declare a sub-agent before it
 * runs. Both constructors read agent_type and prompt first; AgentSlot then reads an optional role.
 * After that, both hand the remaining ten arguments to read_common, and build folds them into a
 * code::SubAgentConfig that starts from SubAgentConfig::make. SubAgentConfig exposes every field
 * as a settable property, using getter and setter templates keyed by member pointer. AgentSlot
 * gets only a constructor and a repr. Each class object is created on the first py_class call,
 * through a function-local static ClassCell.
 */
#include "python/subagent_config.hpp"

#include "platform/text/quote.hpp"
#include "python/value_classes.hpp"

namespace ovrin::py {
namespace {

using code::SubAgentConfig;

// Lower-case boolean text for the reprs below, so permissive shows as permissive=false rather than
// 0.
const char* word(bool b) { return b ? "true" : "false"; }

// Formats an optional count for the reprs: 20 gives "Some(20)" and an empty value gives "None".
std::string optional_u64(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// The lane settings of a declaration: a SessionQueueConfig copied in, or None.
struct LaneConfigArg {
  std::optional<code::SessionQueueConfig> config;
};

// Converter used wherever a LaneConfigArg is read, both in the constructors and in the lane_config
// setter. Python None clears the setting. Any other object must pass read_queue_config. On failure
// false is returned and out is left untouched, because the conversion goes into the local c.
bool from_py(PyObject* o, LaneConfigArg& out) {
  if (o == Py_None) {
    out.config.reset();
    return true;
  }
  code::SessionQueueConfig c;
  if (!read_queue_config(o, c)) return false;
  out.config = std::move(c);
  return true;
}

// The arguments both constructors share, after agent_type, prompt (and role).
struct CommonArgs {
  std::optional<std::string> description;
  StrictBool permissive;
  std::optional<TextList> permissive_deny;
  std::optional<uint64_t> max_steps;
  std::optional<uint64_t> timeout_ms;
  std::optional<std::string> parent_id;
  std::optional<std::string> workspace;
  std::optional<TextList> agent_dirs;
  std::optional<TextList> skill_dirs;
  LaneConfigArg lane_config;
};

// Converts the shared arguments from slot `first` on, in signature order.
bool read_common(const Args& a, std::size_t first, CommonArgs& c) {
  // Reads ten consecutive slots: first+0 is description and first+9 is lane_config. SubAgentConfig
  // passes 2 and AgentSlot passes 3, because role sits in between. The && chain stops at the first
  // failed conversion, so later fields keep their defaults and the caller returns false.
  std::size_t i = first;
  return a.read(i, c.description) && a.read(i + 1, c.permissive) &&
         a.read(i + 2, c.permissive_deny) && a.read(i + 3, c.max_steps) &&
         a.read(i + 4, c.timeout_ms) && a.read(i + 5, c.parent_id) && a.read(i + 6, c.workspace) &&
         a.read(i + 7, c.agent_dirs) && a.read(i + 8, c.skill_dirs) && a.read(i + 9, c.lane_config);
}

// Only description, workspace and the three directory lists override what make produced, and only
// when given. max_steps, timeout_ms, parent_id and lane_config are copied as they are, so an
// omitted one ends up empty. permissive is always overwritten.
SubAgentConfig build(std::string agent_type, std::string prompt, CommonArgs c) {
  SubAgentConfig config = SubAgentConfig::make(std::move(agent_type), std::move(prompt));
  if (c.description) config.description = std::move(*c.description);
  config.permissive = c.permissive.value;
  if (c.permissive_deny) config.permissive_deny = std::move(c.permissive_deny->items);
  config.max_steps = c.max_steps;
  config.timeout_ms = c.timeout_ms;
  config.parent_id = std::move(c.parent_id);
  if (c.workspace) config.workspace = std::move(*c.workspace);
  if (c.agent_dirs) config.agent_dirs = std::move(c.agent_dirs->items);
  if (c.skill_dirs) config.skill_dirs = std::move(c.skill_dirs->items);
  config.lane_config = std::move(c.lane_config.config);
  return config;
}

// --- SubAgentConfig

constexpr const char* kSubAgentConfigNames[] = {
    "agent_type", "prompt",   "description", "permissive", "permissive_deny", "max_steps",
    "timeout_ms", "parent_id", "workspace",  "agent_dirs", "skill_dirs",      "lane_config"};
// The slot indices used in subagent_config_new and read_common follow kSubAgentConfigNames. A name
// added or moved here must be read at the matching index there.
constexpr ParamSpec kSubAgentConfigNew{"SubAgentConfig.__new__()", kSubAgentConfigNames, 12, 2};

// On any failed read, out is not written and false tells the constructor wrapper to fail.
bool subagent_config_new(const Args& a, SubAgentConfigValue& out) {
  std::string agent_type, prompt;
  CommonArgs c;
  if (!a.read(0, agent_type) || !a.read(1, prompt) || !read_common(a, 2, c)) return false;
  out.config = build(std::move(agent_type), std::move(prompt), std::move(c));
  return true;
}

using CV = SubAgentConfigValue;

// Builds a fresh Python value from the named config member on every read.
template <auto Member>
PyObject* get_plain(Instance<CV>& self) {
  return to_py(self.value.config.*Member);
}
// T is the type the Python value has already been converted to. The value is moved into the
// member, and true reports a successful assignment.
template <auto Member, class T>
bool set_plain(Instance<CV>& self, T v) {
  self.value.config.*Member = std::move(v);
  return true;
}

// permissive has its own pair because its setter takes the StrictBool wrapper and stores its
// .value, not the wrapper itself.
PyObject* get_permissive(Instance<CV>& self) { return to_py(self.value.config.permissive); }
bool set_permissive(Instance<CV>& self, StrictBool v) {
  self.value.config.permissive = v.value;
  return true;
}

// Assigning a list replaces the whole vector with the converted items; nothing is appended.
template <std::vector<std::string> SubAgentConfig::*Member>
bool set_list(Instance<CV>& self, TextList v) {
  self.value.config.*Member = std::move(v.items);
  return true;
}

// Returns None while no lane settings are stored. Otherwise it builds a new queue-config object
// from the stored record.
PyObject* get_lane_config(Instance<CV>& self) {
  if (!self.value.config.lane_config) Py_RETURN_NONE;
  return make_queue_config(*self.value.config.lane_config);
}
// Assigning None clears the setting, via LaneConfigArg's from_py.
bool set_lane_config(Instance<CV>& self, LaneConfigArg v) {
  self.value.config.lane_config = std::move(v.config);
  return true;
}

// Pairs get_plain and set_plain for one member. T must be a type settable_computed can convert a
// Python value into.
template <auto Member, class T>
PyGetSetDef plain(const char* name, const char* doc) {
  return settable_computed<CV, T, &get_plain<Member>, &set_plain<Member, T>>(name, doc);
}
// Same as plain, but the setter goes through TextList, so Python lists of strings are accepted for
// vector<string> members.
template <std::vector<std::string> SubAgentConfig::*Member>
PyGetSetDef list(const char* name, const char* doc) {
  return settable_computed<CV, TextList, &get_plain<Member>, &set_list<Member>>(name, doc);
}

// Shows only agent_type, permissive and max_steps, with agent_type quoted by text::debug_quoted.
// For example, the tail reads permissive=false, max_steps=None.
PyObject* config_repr(Instance<CV>& self) {
  const SubAgentConfig& c = self.value.config;
  return to_py("SubAgentConfig(agent_type=" + text::debug_quoted(c.agent_type) +
               ", permissive=" + word(c.permissive) + ", max_steps=" + optional_u64(c.max_steps) +
               ")");
}

ClassSpec subagent_config_spec() {
  ClassSpec s = value_class<CV>("builtins.SubAgentConfig", "SubAgent configuration for orchestrator.");
  s.signature =
      "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, "
      "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, "
      "skill_dirs=None, lane_config=None)";
  s.new_fn = &constructor<CV, kSubAgentConfigNew, &subagent_config_new>;
  s.properties = {
      plain<&SubAgentConfig::agent_type, std::string>("agent_type", "Agent definition to run."),
      plain<&SubAgentConfig::description, std::string>("description", "Short description."),
      plain<&SubAgentConfig::prompt, std::string>("prompt", "The task it is given."),
      settable_computed<CV, StrictBool, &get_permissive, &set_permissive>(
          "permissive", "Run tools without asking for confirmation."),
      list<&SubAgentConfig::permissive_deny>("permissive_deny",
                                             "Deny rules that hold even when permissive."),
      plain<&SubAgentConfig::max_steps, std::optional<uint64_t>>("max_steps",
                                                                 "Most tool rounds, or None."),
      plain<&SubAgentConfig::timeout_ms, std::optional<uint64_t>>("timeout_ms",
                                                                  "Time limit (ms), or None."),
      plain<&SubAgentConfig::parent_id, std::optional<std::string>>("parent_id",
                                                                    "Id of its parent, or None."),
      plain<&SubAgentConfig::workspace, std::string>("workspace", "Workspace it works in."),
      list<&SubAgentConfig::agent_dirs>("agent_dirs", "Directories of agent definitions."),
      list<&SubAgentConfig::skill_dirs>("skill_dirs", "Directories of skills."),
      settable_computed<CV, LaneConfigArg, &get_lane_config, &set_lane_config>(
          "lane_config", "Its own lane queue settings (SessionQueueConfig), or None."),
  };
  // repr uses Access::shared because it only reads the config.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<CV, Access::shared, &config_repr>)}};
  return s;
}

// --- AgentSlot

constexpr const char* kSlotNames[] = {
    "agent_type", "prompt",     "role",      "description", "permissive", "permissive_deny",
    "max_steps",  "timeout_ms", "parent_id", "workspace",   "agent_dirs", "skill_dirs",
    "lane_config"};
// Same names as SubAgentConfig with role inserted at index 2, which shifts every shared argument
// one slot to the right.
constexpr ParamSpec kSlotNew{"AgentSlot.__new__()", kSlotNames, 13, 2};

// Exact names only: any other text, "Lead" included, declares no role.
std::optional<code::TeamRole> slot_role(const std::string& name) {
  // Unlike parse_role in team.cpp, no Python error is raised here; an unmatched name simply gives
  // nullopt.
  for (code::TeamRole r : {code::TeamRole::Lead, code::TeamRole::Worker, code::TeamRole::Reviewer}) {
    if (name == code::team_role_name(r)) return r;
  }
  return std::nullopt;
}

// role=None and an unrecognised role string both leave slot.role empty, so the slot then describes
// a standalone sub-agent.
bool slot_new(const Args& a, AgentSlotValue& out) {
  std::string agent_type, prompt;
  std::optional<std::string> role;
  CommonArgs c;
  if (!a.read(0, agent_type) || !a.read(1, prompt) || !a.read(2, role) || !read_common(a, 3, c))
    return false;
  out.slot.config = build(std::move(agent_type), std::move(prompt), std::move(c));
  if (role) out.slot.role = slot_role(*role);
  return true;
}

// role appears as Some("…") around its team_role_name, or as None.
PyObject* slot_repr(Instance<AgentSlotValue>& self) {
  const AgentSlotRecord& s = self.value.slot;
  std::string role = "None";
  if (s.role) role = "Some(" + text::debug_quoted(code::team_role_name(*s.role)) + ")";
  return to_py("AgentSlot(agent_type=" + text::debug_quoted(s.config.agent_type) + ", role=" + role +
               ", permissive=" + word(s.config.permissive) +
               ", max_steps=" + optional_u64(s.config.max_steps) + ")");
}

// Unlike SubAgentConfig, this spec lists no properties or methods. A slot's contents are set only
// through its constructor.
ClassSpec slot_spec() {
  using V = AgentSlotValue;
  ClassSpec s = value_class<V>(
      "builtins.AgentSlot",
      "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
      "When `role` is None the slot describes a standalone subagent.\n"
      "Valid role values: \"lead\", \"worker\", \"reviewer\".");
  s.signature =
      "(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, "
      "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, "
      "skill_dirs=None, lane_config=None)";
  s.new_fn = &constructor<V, kSlotNew, &slot_new>;
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &slot_repr>)}};
  return s;
}

}  // namespace

// The ClassCell is built from subagent_config_spec on the first call and reused after that.
ClassCell& SubAgentConfigValue::py_class() {
  static ClassCell cell(&subagent_config_spec);
  return cell;
}

ClassCell& AgentSlotValue::py_class() {
  static ClassCell cell(&slot_spec);
  return cell;
}

}  // namespace ovrin::py
