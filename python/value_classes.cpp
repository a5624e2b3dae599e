/*
 * Defines the Python value classes for the session queue config, the three stores, the default
 * security provider and SkillPlugin. Each class's ClassSpec comes from a spec function handed to a
 * static ClassCell in its py_class(). A constructor reads its arguments through a ParamSpec
 * straight into the value. Methods that change the value are registered with Access::exclusive,
 * and repr uses Access::shared. The exported helpers turn Python objects back into core values,
 * returning empty or nullptr when the object is not of the expected class.
 */
#include "python/value_classes.hpp"

#include "core/skills/skill_plugin.hpp"
#include "platform/text/quote.hpp"
#include "python/value_peek.hpp"

namespace ovrin::py {
namespace {

// Builds a spec with no parameter names, zero parameters and zero required ones, labelled with the
// given function name.
constexpr ParamSpec kNoArgs(const char* function) { return {function, nullptr, 0, 0}; }

// --- SessionQueueConfig

bool queue_new(const Args&, SessionQueueConfigValue&) { return true; }
// queue_new sets nothing, so a new SessionQueueConfig keeps the defaults of
// code::SessionQueueConfig.
constexpr ParamSpec kQueueNew = kNoArgs("SessionQueueConfig.__new__()");

// Overwrites rather than merges. It sets a DLQ cap of 1000 and a 60000 ms timeout, so
// set_timeout(5000) followed by with_lane_features() leaves 60000. Calling set_timeout afterwards
// keeps the 5000.
PyObject* with_lane_features(Instance<SessionQueueConfigValue>& self) {
  auto& v = self.value;
  v.enable_dlq = true;
  v.dlq_max_size = 1000;
  v.enable_metrics = true;
  v.enable_alerts = true;
  v.default_timeout_ms = 60000;
  Py_RETURN_NONE;
}

// One name with both counts at 1, so each concurrency setter needs exactly the argument n.
constexpr const char* kNNames[] = {"n"};
constexpr ParamSpec kSetQuery{"SessionQueueConfig.set_query_concurrency()", kNNames, 1, 1};
constexpr ParamSpec kSetExecute{"SessionQueueConfig.set_execute_concurrency()", kNNames, 1, 1};
constexpr ParamSpec kSetGenerate{"SessionQueueConfig.set_generate_concurrency()", kNNames, 1, 1};

// A lane that may run nothing would hold its commands for ever.
constexpr std::string_view kZeroConcurrency = "concurrency must be at least 1";

// Templated on a pointer to member, so one body serves all three lanes. Zero is rejected before
// the assignment, so set_execute_concurrency(0) raises ValueError and leaves the execute limit as
// it was.
template <uint64_t code::SessionQueueConfig::*Member>
PyObject* set_concurrency(Instance<SessionQueueConfigValue>& self, const Args& a) {
  uint64_t n = 0;
  if (!a.read(0, n)) return nullptr;
  if (n == 0) return raise(PyExc_ValueError, kZeroConcurrency);
  self.value.*Member = n;
  Py_RETURN_NONE;
}

// max_size is the single parameter with none required, so it may be omitted or passed as None.
constexpr const char* kDlqNames[] = {"max_size"};
constexpr ParamSpec kEnableDlq{"SessionQueueConfig.enable_dlq()", kDlqNames, 1, 0};

// The size is stored even when absent. with_lane_features() followed by enable_dlq() turns the cap
// of 1000 back into an empty optional.
PyObject* enable_dlq(Instance<SessionQueueConfigValue>& self, const Args& a) {
  std::optional<uint64_t> size;
  if (!a.read(0, size)) return nullptr;
  self.value.enable_dlq = true;
  self.value.dlq_max_size = size;
  Py_RETURN_NONE;
}

PyObject* enable_metrics(Instance<SessionQueueConfigValue>& self) {
  self.value.enable_metrics = true;
  Py_RETURN_NONE;
}

PyObject* enable_alerts(Instance<SessionQueueConfigValue>& self) {
  self.value.enable_alerts = true;
  Py_RETURN_NONE;
}

// A single required timeout_ms.
constexpr const char* kTimeoutNames[] = {"timeout_ms"};
constexpr ParamSpec kSetTimeout{"SessionQueueConfig.set_timeout()", kTimeoutNames, 1, 1};

// The value is stored as read, with no range check, unlike the concurrency setters.
PyObject* set_timeout(Instance<SessionQueueConfigValue>& self, const Args& a) {
  uint64_t ms = 0;
  if (!a.read(0, ms)) return nullptr;
  self.value.default_timeout_ms = ms;
  Py_RETURN_NONE;
}

// Three names with two required: lane and mode must be given, and timeout_ms may be left out.
constexpr const char* kHandlerNames[] = {"lane", "mode", "timeout_ms"};
constexpr ParamSpec kSetHandler{"SessionQueueConfig.set_lane_handler()", kHandlerNames, 3, 2};

// The 60000 initial value is what stays when timeout_ms is not passed, matching the docstring.
// Both names are parsed only after all three reads succeed. A parse failure has already raised
// ValueError, so returning nullptr passes it up. The handler map is keyed by lane, so a second
// call for the same lane replaces the first.
PyObject* set_lane_handler(Instance<SessionQueueConfigValue>& self, const Args& a) {
  std::string lane_name, mode_name;
  uint64_t timeout_ms = 60000;
  if (!a.read(0, lane_name) || !a.read(1, mode_name) || !a.read(2, timeout_ms)) return nullptr;
  std::optional<code::SessionLane> lane = parse_lane(lane_name);
  if (!lane) return nullptr;
  std::optional<code::TaskHandlerMode> mode = parse_handler_mode(mode_name);
  if (!mode) return nullptr;
  self.value.lane_handlers[*lane] = code::LaneHandlerConfig{*mode, timeout_ms};
  Py_RETURN_NONE;
}

// Getter for the query_max_concurrency property.
PyObject* get_query(Instance<SessionQueueConfigValue>& self) {
  return to_py(self.value.query_max_concurrency);
}
// Applies the same zero check as set_query_concurrency, so the property and the method reject the
// same input. Returning false after raising signals failure to the property wrapper.
bool set_query(Instance<SessionQueueConfigValue>& self, uint64_t n) {
  if (n == 0) {
    raise(PyExc_ValueError, kZeroConcurrency);
    return false;
  }
  self.value.query_max_concurrency = n;
  return true;
}

// Shows only the three concurrency limits and the DLQ and metrics flags. Alerts, the timeout and
// the lane handlers do not appear.
PyObject* queue_repr(Instance<SessionQueueConfigValue>& self) {
  const auto& v = self.value;
  return to_py("SessionQueueConfig(query=" + std::to_string(v.query_max_concurrency) +
               ", execute=" + std::to_string(v.execute_max_concurrency) +
               ", generate=" + std::to_string(v.generate_max_concurrency) +
               ", dlq=" + word(v.enable_dlq) + ", metrics=" + word(v.enable_metrics) + ")");
}

// Every mutating method is wrapped with Access::exclusive. Only the property and repr read the
// value.
ClassSpec queue_spec() {
  using V = SessionQueueConfigValue;
  ClassSpec s = value_class<V>(
      "builtins.SessionQueueConfig",
      "Configuration for the session lane queue.\n\n"
      "Enables priority-based tool scheduling with parallel execution of read-only tools,\n"
      "a dead-letter queue (DLQ), metrics collection and external task handling.");
  // The text signature shown to Python introspection: the constructor takes no arguments.
  s.signature = "()";
  s.new_fn = &constructor<V, kQueueNew, &queue_new>;
  s.properties = {settable_computed<V, uint64_t, &get_query, &set_query>(
      "query_max_concurrency", "Set max concurrency for Query lane (default: 4).")};
  s.methods = {
      noargs_def("with_lane_features", &method_noargs<V, Access::exclusive, &with_lane_features>,
                 "with_lane_features($self)\n--\n\n"
                 "Enable all lane features (DLQ, metrics, alerts) with sensible defaults."),
      fastcall_def("set_query_concurrency",
                   &method<V, Access::exclusive, kSetQuery,
                           &set_concurrency<&code::SessionQueueConfig::query_max_concurrency>>,
                   "set_query_concurrency($self, n)\n--\n\n"
                   "Set max concurrency for Query lane (default: 4)."),
      fastcall_def("set_execute_concurrency",
                   &method<V, Access::exclusive, kSetExecute,
                           &set_concurrency<&code::SessionQueueConfig::execute_max_concurrency>>,
                   "set_execute_concurrency($self, n)\n--\n\n"
                   "Set max concurrency for Execute lane (default: 2)."),
      fastcall_def("set_generate_concurrency",
                   &method<V, Access::exclusive, kSetGenerate,
                           &set_concurrency<&code::SessionQueueConfig::generate_max_concurrency>>,
                   "set_generate_concurrency($self, n)\n--\n\n"
                   "Set max concurrency for Generate lane (default: 1)."),
      fastcall_def("enable_dlq", &method<V, Access::exclusive, kEnableDlq, &enable_dlq>,
                   "enable_dlq($self, max_size=None)\n--\n\n"
                   "Enable dead letter queue with optional max size."),
      noargs_def("enable_metrics", &method_noargs<V, Access::exclusive, &enable_metrics>,
                 "enable_metrics($self)\n--\n\nEnable metrics collection."),
      noargs_def("enable_alerts", &method_noargs<V, Access::exclusive, &enable_alerts>,
                 "enable_alerts($self)\n--\n\nEnable queue alerts."),
      fastcall_def("set_timeout", &method<V, Access::exclusive, kSetTimeout, &set_timeout>,
                   "set_timeout($self, timeout_ms)\n--\n\nSet default timeout for commands (ms)."),
      fastcall_def("set_lane_handler",
                   &method<V, Access::exclusive, kSetHandler, &set_lane_handler>,
                   "set_lane_handler($self, lane, mode, timeout_ms=60000)\n--\n\n"
                   "Configure how a specific lane handles tasks.\n\n"
                   "Args:\n"
                   "    lane: Which lane to configure: \"control\", \"query\", \"execute\" or "
                   "\"generate\".\n"
                   "    mode: Execution mode for the lane's tools: \"internal\", \"external\" or "
                   "\"hybrid\".\n"
                   "    timeout_ms: Timeout for external tasks in milliseconds (default: 60000)."),
  };
  // repr only reads, so it takes shared access.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &queue_repr>)}};
  return s;
}

// --- Stores and the security provider

constexpr const char* kDirNames[] = {"dir"};
// Both file-backed classes take a single required dir.
constexpr ParamSpec kFileStoreNew{"FileSessionStore.__new__()", kDirNames, 1, 1};
constexpr ParamSpec kFileMemoryNew{"FileMemoryStore.__new__()", kDirNames, 1, 1};

// Shared by FileSessionStore and FileMemoryStore because both values have a dir field, which the
// argument is read into directly.
template <class V>
bool dir_new(const Args& a, V& v) {
  return a.read(0, v.dir);
}

// The directory is quoted with text::debug_quoted, so a path with spaces or quotes stays readable
// in the repr.
PyObject* file_store_repr(Instance<FileSessionStoreValue>& self) {
  return to_py("FileSessionStore(dir=" + text::debug_quoted(self.value.dir) + ")");
}

ClassSpec file_store_spec() {
  using V = FileSessionStoreValue;
  ClassSpec s = value_class<V>(
      "builtins.FileSessionStore",
      "File-backed session store — persists sessions to disk for later resumption.\n\n"
      "Pass an instance to `SessionOptions.session_store`:\n\n"
      "    opts = SessionOptions()\n"
      "    opts.session_store = FileSessionStore(\"./sessions\")\n"
      "    opts.session_id = \"my-session\"\n"
      "    opts.auto_save = True\n"
      "    session = agent.session(\".\", opts)");
  s.signature = "(dir)";
  s.new_fn = &constructor<V, kFileStoreNew, &dir_new<V>>;
  s.properties = {settable_field<V, &V::dir>("dir", "Directory holding the session files.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &file_store_repr>)}};
  return s;
}

constexpr ParamSpec kMemoryStoreNew = kNoArgs("MemorySessionStore.__new__()");

// Each constructor call creates its own store. Sessions saved through one MemorySessionStore are
// not seen by another instance, only by holders of this same handle.
bool memory_store_new(const Args&, MemorySessionStoreValue& v) {
  v.store = code::MemorySessionStore::create();
  return true;
}

PyObject* memory_store_repr(Instance<MemorySessionStoreValue>&) {
  return to_py("MemorySessionStore()");
}

ClassSpec memory_store_spec() {
  using V = MemorySessionStoreValue;
  ClassSpec s = value_class<V>(
      "builtins.MemorySessionStore",
      "In-memory (non-persistent) session store.\n\n"
      "Useful for testing, ephemeral runs and CI pipelines where no disk state is needed.\n"
      "Sessions saved through one instance can be resumed through the same instance.\n\n"
      "    opts = SessionOptions()\n"
      "    opts.session_store = MemorySessionStore()");
  s.signature = "()";
  s.new_fn = &constructor<V, kMemoryStoreNew, &memory_store_new>;
  s.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &memory_store_repr>)}};
  return s;
}

PyObject* file_memory_repr(Instance<FileMemoryStoreValue>& self) {
  return to_py("FileMemoryStore(dir=" + text::debug_quoted(self.value.dir) + ")");
}

ClassSpec file_memory_spec() {
  using V = FileMemoryStoreValue;
  ClassSpec s = value_class<V>(
      "builtins.FileMemoryStore",
      "File-backed long-term memory store.\n\n"
      "Pass an instance to `SessionOptions.memory_store`:\n\n"
      "    opts = SessionOptions()\n"
      "    opts.memory_store = FileMemoryStore(\"./memory\")");
  s.signature = "(dir)";
  s.new_fn = &constructor<V, kFileMemoryNew, &dir_new<V>>;
  s.properties = {settable_field<V, &V::dir>("dir", "Directory holding the memory items.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &file_memory_repr>)}};
  return s;
}

constexpr ParamSpec kSecurityNew = kNoArgs("DefaultSecurityProvider.__new__()");

// Nothing to read or set; the provider is recognised only by its class.
bool security_new(const Args&, DefaultSecurityProviderValue&) { return true; }

PyObject* security_repr(Instance<DefaultSecurityProviderValue>&) {
  return to_py("DefaultSecurityProvider()");
}

ClassSpec security_spec() {
  using V = DefaultSecurityProviderValue;
  ClassSpec s = value_class<V>(
      "builtins.DefaultSecurityProvider",
      "Default security provider: input taint tracking + output sanitisation.\n\n"
      "Pass an instance to `SessionOptions.security_provider`:\n\n"
      "    opts = SessionOptions()\n"
      "    opts.security_provider = DefaultSecurityProvider()");
  s.signature = "()";
  s.new_fn = &constructor<V, kSecurityNew, &security_new>;
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &security_repr>)}};
  return s;
}

}  // namespace

// Matching is exact and case-sensitive, so "Query" raises ValueError. The nullopt return tells the
// caller that an exception is already set.
std::optional<code::SessionLane> parse_lane(const std::string& name) {
  if (name == "control") return code::SessionLane::Control;
  if (name == "query") return code::SessionLane::Query;
  if (name == "execute") return code::SessionLane::Execute;
  if (name == "generate") return code::SessionLane::Generate;
  raise(PyExc_ValueError,
        "Invalid lane '" + name + "'. Must be: control, query, execute, or generate");
  return std::nullopt;
}

// Same contract as parse_lane: an exact match, or ValueError plus nullopt.
std::optional<code::TaskHandlerMode> parse_handler_mode(const std::string& name) {
  if (name == "internal") return code::TaskHandlerMode::Internal;
  if (name == "external") return code::TaskHandlerMode::External;
  if (name == "hybrid") return code::TaskHandlerMode::Hybrid;
  raise(PyExc_ValueError,
        "Invalid handler mode '" + name + "'. Must be: internal, external, or hybrid");
  return std::nullopt;
}

// Copies the core config into the base part of a fresh value, then wraps that value in a new
// Python instance.
PyObject* make_queue_config(const code::SessionQueueConfig& config) {
  SessionQueueConfigValue v;
  static_cast<code::SessionQueueConfig&>(v) = config;
  return make_instance(std::move(v));
}

// Fills a whole value from the object, then moves out only its code::SessionQueueConfig base. On
// failure, out is left as it was.
bool read_queue_config(PyObject* o, code::SessionQueueConfig& out) {
  SessionQueueConfigValue v;
  if (!read_instance(o, v)) return false;
  out = static_cast<code::SessionQueueConfig&&>(std::move(v));
  return true;
}

// peek yields nothing for an object that is not a FileSessionStore, giving nullopt. Otherwise the
// directory is moved out of the peeked value.
std::optional<std::string> file_session_store_dir(PyObject* o) {
  auto v = peek<FileSessionStoreValue>(o);
  if (!v) return std::nullopt;
  return std::move(v->dir);
}

// nullptr marks an object that is not a MemorySessionStore. Otherwise the instance's store handle
// is returned.
code::SessionStoreHandle memory_session_store_of(PyObject* o) {
  auto v = peek<MemorySessionStoreValue>(o);
  if (!v) return nullptr;
  return v->store;
}

// Same pattern as file_session_store_dir, for FileMemoryStore.
std::optional<std::string> file_memory_store_dir(PyObject* o) {
  auto v = peek<FileMemoryStoreValue>(o);
  if (!v) return std::nullopt;
  return std::move(v->dir);
}

// A type test only, since the provider value holds no settings.
bool is_default_security_provider(PyObject* o) {
  return is_instance<DefaultSecurityProviderValue>(o);
}

// --- SkillPlugin

namespace {

// Two names with one required: skills may be omitted.
constexpr const char* kSkillPluginNames[] = {"name", "skills"};
constexpr ParamSpec kSkillPluginNew{"SkillPlugin.__new__()", kSkillPluginNames, 2, 1};

// An omitted or None skills argument becomes an empty list, so the value always holds a vector.
bool skill_plugin_new(const Args& a, SkillPluginValue& v) {
  std::optional<std::vector<std::string>> skills;
  if (!a.read(0, v.name) || !a.read(1, skills)) return false;
  v.skills = std::move(skills).value_or(std::vector<std::string>{});
  return true;
}

// Shows the number of skills, not their text; a plugin with two skills prints "skills=[2
// entries])".
PyObject* skill_plugin_repr(Instance<SkillPluginValue>& self) {
  return to_py("SkillPlugin(name=" + text::debug_quoted(self.value.name) + ", skills=[" +
               std::to_string(self.value.skills.size()) + " entries])");
}

ClassSpec skill_plugin_spec() {
  using V = SkillPluginValue;
  ClassSpec s = value_class<V>(
      "builtins.SkillPlugin",
      "Skill-only plugin \u2014 injects custom skills into the session's skill registry\n"
      "without registering any tools.\n\n"
      "Use it to add custom LLM guidance (instructions, tool restrictions, prompting\n"
      "strategies) directly from Python; tools come from MCP servers instead.\n\n"
      "Args:\n"
      "    name: Unique plugin identifier (kebab-case).\n"
      "    skills: List of skill YAML/markdown content strings.\n\n"
      "Example:\n"
      "    from ovrin_code import SkillPlugin, SessionOptions\n\n"
      "    skill_md = \"\"\"---\n"
      "    name: my-skill\n"
      "    description: Custom instructions\n"
      "    allowed-tools: \"bash(*)\"\n"
      "    kind: instruction\n"
      "    ---\n"
      "    Always explain each command before running it.\"\"\"\n\n"
      "    opts = SessionOptions()\n"
      "    opts.plugins = [SkillPlugin(\"my-plugin\", [skill_md])]\n"
      "    session = agent.session(\".\", opts)");
  s.signature = "(name, skills=None)";
  s.new_fn = &constructor<V, kSkillPluginNew, &skill_plugin_new>;
  s.properties = {settable_field<V, &V::name>("name", nullptr),
                  settable_field<V, &V::skills>("skills", nullptr)};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &skill_plugin_repr>)}};
  return s;
}

}  // namespace

// Builds a new SkillTextPlugin on every call from the peeked name and skills, so two calls on one
// object give two separate plugins. Returns nullptr for any other object.
code::PluginHandle skill_plugin_of(PyObject* o) {
  auto v = peek<SkillPluginValue>(o);
  if (!v) return nullptr;
  return std::make_shared<const code::SkillTextPlugin>(std::move(v->name), std::move(v->skills));
}

// The function-local static is constructed on the first call, with the spec function that
// describes this class.
ClassCell& SkillPluginValue::py_class() {
  static ClassCell cell(&skill_plugin_spec);
  return cell;
}

// The same pattern for each of the remaining value classes.
ClassCell& SessionQueueConfigValue::py_class() {
  static ClassCell cell(&queue_spec);
  return cell;
}
ClassCell& FileSessionStoreValue::py_class() {
  static ClassCell cell(&file_store_spec);
  return cell;
}
ClassCell& MemorySessionStoreValue::py_class() {
  static ClassCell cell(&memory_store_spec);
  return cell;
}
ClassCell& FileMemoryStoreValue::py_class() {
  static ClassCell cell(&file_memory_spec);
  return cell;
}
ClassCell& DefaultSecurityProviderValue::py_class() {
  static ClassCell cell(&security_spec);
  return cell;
}

}  // namespace ovrin::py
