/*
 * Defines the Python SessionOptions class and turns its contents into the core session options.
 * Plain fields are read and written through generic accessors. Held Python objects, the queue
 * configuration and the plugin list get their own getters and setters: getters take shared access
 * to the instance and setters take exclusive access. add_persona and add_instruction collect
 * inline skills. snapshot_options reads one instance under shared access and copies every field
 * into a code::SessionOptions, recognising the classes of the held objects there. traverse and
 * clear expose the held objects to Python's garbage collector.
 */
#include "python/session_options.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/skills/skill_registry.hpp"
#include "python/value_classes.hpp"

namespace ovrin::py {
namespace {

using Opts = SessionOptionsValue;

// --- Properties over held objects

template <auto Member>
PyObject* get_held(PyObject* self, void*) {
  // Under shared access, returns a new reference to the held object, or None when the slot is
  // empty.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return detail::with_self<Opts, Access::shared>(self, [](Instance<Opts>& inst) -> PyObject* {
      PyObject* o = (inst.value.*Member).get();
      if (!o) Py_RETURN_NONE;
      Py_INCREF(o);
      return o;
    });
  });
}

// Deleting the attribute is refused, and assigning None empties the slot. The new Held is built
// before access is taken, so nothing that can fail or run Python code happens while the instance
// is exclusively borrowed.
template <auto Member>
int set_held(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) return refuse_delete();
    Held held(value == Py_None ? nullptr : value);
    Instance<Opts>* inst = instance_of<Opts>(self);
    if (!inst) return -1;
    {
      Borrow b = Borrow::take(inst->borrow, Access::exclusive);
      if (!b) return -1;
      // The swap leaves the previous object in `held`, so its reference is dropped when the lambda
      // returns rather than inside this block.
      std::swap(inst->value.*Member, held);
    }
    return 0;  // the old object goes with `held`, after the access ended
  });
}

// queue_config keeps a copy of the configuration, and hands out new objects.
PyObject* get_queue_config(Instance<Opts>& inst) {
  if (!inst.value.queue_config) Py_RETURN_NONE;
  return make_queue_config(*inst.value.queue_config);
}

// The new value is parsed completely into a local optional before the instance is touched. A value
// that read_queue_config rejects returns -1 and leaves the stored configuration as it was.
int set_queue_config(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) return refuse_delete();
    std::optional<code::SessionQueueConfig> config;
    if (value != Py_None) {
      config.emplace();
      if (!read_queue_config(value, *config)) {
        name_type_error("value");
        return -1;
      }
    }
    Instance<Opts>* inst = instance_of<Opts>(self);
    if (!inst) return -1;
    Borrow b = Borrow::take(inst->borrow, Access::exclusive);
    if (!b) return -1;
    inst->value.queue_config = std::move(config);
    return 0;
  });
}

PyObject* get_plugins(Instance<Opts>& inst) {
  // A new list is built on each read, so appending to or removing from the returned list does not
  // change the stored plugins.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Held& h : inst.value.plugins)
    if (PyList_Append(list.get(), h.get()) < 0) return nullptr;
  return list.release();
}

// Accepts any sequence except a str and stores one held reference per item. The previous plugin
// vector ends up in the local `plugins` after the swap, so those references are dropped after the
// exclusive borrow has ended.
int set_plugins(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) return refuse_delete();
    // A str counts as a sequence, so it is rejected explicitly. Without this check, `opts.plugins
    // = "abc"` would store three one-character strings as plugins.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) {
      raise(PyExc_TypeError, PyUnicode_Check(value)
                                 ? std::string("expected a sequence, got a single str")
                                 : "expected a sequence, got " + std::string(Py_TYPE(value)->tp_name));
      name_type_error("value");
      return -1;
    }
    // PySequence_List copies the items into a real list, which lets the loop use the unchecked
    // list macros whatever kind of sequence was given.
    Ref items = Ref::steal(PySequence_List(value));
    if (!items) return -1;
    std::vector<Held> plugins;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i)
      plugins.emplace_back(PyList_GET_ITEM(items.get(), i));
    Instance<Opts>* inst = instance_of<Opts>(self);
    if (!inst) return -1;
    {
      Borrow b = Borrow::take(inst->borrow, Access::exclusive);
      if (!b) return -1;
      std::swap(inst->value.plugins, plugins);
    }
    return 0;
  });
}

// plain and held build property table entries. Plain fields go through the generic field
// accessors, and held objects go through get_held and set_held for that member.
template <auto Member>
PyGetSetDef plain(const char* name, const char* doc) {
  return {name, &get_field<Opts, Member>, &set_field<Opts, Member>, doc, const_cast<char*>("value")};
}
template <auto Member>
PyGetSetDef held(const char* name, const char* doc) {
  return {name, &get_held<Member>, &set_held<Member>, doc, nullptr};
}

// --- Methods and representation

constexpr const char* kSkillNames[] = {"name", "content"};
constexpr ParamSpec kAddPersona{"SessionOptions.add_persona()", kSkillNames, 2, 2};
constexpr ParamSpec kAddInstruction{"SessionOptions.add_instruction()", kSkillNames, 2, 2};

// Reads `name` and then `content`. If either read fails, nothing is appended. Repeated names are
// not checked here: each call appends another entry, and what a duplicate means is left to the
// skill registry when the snapshot is taken.
template <const char* Kind>
PyObject* add_skill(Instance<Opts>& self, const Args& a) {
  InlineSkill skill{{}, Kind, {}};
  if (!a.read(0, skill.name) || !a.read(1, skill.content)) return nullptr;
  self.value.inline_skills.push_back(std::move(skill));
  Py_RETURN_NONE;
}
// Kept as named char arrays with static storage because add_skill takes the kind text as a
// template argument.
constexpr char kPersona[] = "persona";
constexpr char kInstruction[] = "instruction";

// A text as a string literal: in double quotes, with escapes.
std::string debug_text(const std::string& s) {
  std::string out = "\"";
  // Each byte is read as unsigned so that bytes from 0x80 upward pass through unchanged and
  // multi-byte UTF-8 text stays intact.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Shows the model, the two flags and the inline skill count, and only whether each optional object
// is set. Directories, prompt texts, plugins and numeric limits do not appear. Default options
// print as SessionOptions(model=None, builtin_skills=false, queue_config=None, auto_compact=false,
// memory_store=None, session_store=None, security_provider=None, document_parser_registry=None,
// inline_skills=0).
PyObject* options_repr(Instance<Opts>& self) {
  const Opts& v = self.value;
  auto some = [](bool set) { return set ? "Some(...)" : "None"; };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string model = v.model ? "Some(" + debug_text(*v.model) + ")" : "None";
  return to_py("SessionOptions(model=" + model + ", builtin_skills=" + flag(v.builtin_skills) +
               ", queue_config=" + some(v.queue_config.has_value()) + ", auto_compact=" + flag(v.auto_compact) +
               ", memory_store=" + some(static_cast<bool>(v.memory_store)) + ", session_store=" + some(static_cast<bool>(v.session_store)) +
               ", security_provider=" + some(static_cast<bool>(v.security_provider)) +
               ", document_parser_registry=" + some(static_cast<bool>(v.document_parser_registry)) +
               ", inline_skills=" + std::to_string(v.inline_skills.size()) + ")");
}

// A C++ array cannot be empty, so the name list holds a single null while the spec declares zero
// parameters.
constexpr const char* kNoNames[] = {nullptr};
constexpr ParamSpec kNew{"SessionOptions.__new__()", kNoNames, 0, 0};
// There is nothing to read, so the new instance keeps the defaults of SessionOptionsValue.
bool options_new(const Args&, Opts&) { return true; }

// Builds the class description once, when py_class first needs it.
ClassSpec options_spec() {
  ClassSpec s = value_class<Opts>("builtins.SessionOptions",
                               "Per-session configuration options.\n\n"
                               "Pass to `agent.session(workspace, options)` to override defaults.");
  s.signature = "()";
  s.new_fn = &constructor<Opts, kNew, &options_new>;
  s.properties = {
      plain<&Opts::model>("model", "Override the default model.\nFormat: \"provider/model\""),
      plain<&Opts::builtin_skills>("builtin_skills", "Enable built-in skills."),
      plain<&Opts::skill_dirs>("skill_dirs", "Extra directories to scan for skill files."),
      plain<&Opts::agent_dirs>("agent_dirs", "Extra directories to scan for agent files."),
      {"queue_config", &get_computed<Opts, &get_queue_config>, &set_queue_config,
       "Optional queue configuration for lane-based tool execution.", nullptr},
      plain<&Opts::auto_compact>("auto_compact", "Enable auto-compaction when context window fills up."),
      plain<&Opts::auto_compact_threshold>("auto_compact_threshold",
                                        "Context usage threshold (0.0\u20131.0) to trigger auto-compaction."),
      held<&Opts::memory_store>("memory_store",
                                "Long-term memory store backend.\n\n"
                                "Assign a ``FileMemoryStore`` instance::\n\n"
                                "    opts.memory_store = FileMemoryStore('./memory')"),
      held<&Opts::session_store>("session_store",
                              "Session persistence store backend.\n\n"
                              "Assign a ``FileSessionStore`` or ``MemorySessionStore`` instance::\n\n"
                              "    opts.session_store = FileSessionStore('./sessions')  # persist to disk\n"
                              "    opts.session_store = MemorySessionStore()            # ephemeral"),
      held<&Opts::security_provider>("security_provider",
                                  "Security provider.\n\n"
                                  "Assign a ``DefaultSecurityProvider`` to enable taint tracking and\n"
                                  "output sanitisation::\n\n"
                                  "    opts.security_provider = DefaultSecurityProvider()"),
      held<&Opts::document_parser_registry>("document_parser_registry",
                                         "Document parser registry override.\n\n"
                                         "Assign a ``DocumentParserRegistry`` to replace the built-in parser\n"
                                         "registry for document-aware tools such as ``agentic_parse``."),
      {"plugins", &get_computed<Opts, &get_plugins>, &set_plugins,
       "Plugins to mount onto this session (for example ``SkillPlugin``).", nullptr},
      plain<&Opts::role>("role", "Custom role/identity prepended before the core agentic prompt.\n"
                              "e.g. \"You are a senior Python developer specializing in FastAPI.\""),
      plain<&Opts::guidelines>("guidelines", "Custom coding guidelines appended after the core prompt.\n"
                                          "e.g. \"Always use type hints. Follow PEP 8.\""),
      plain<&Opts::response_style>("response_style",
                                "Custom response style (replaces default Response Format section)."),
      plain<&Opts::extra>("extra", "Freeform extra instructions appended at the end."),
      plain<&Opts::max_tool_rounds>("max_tool_rounds",
                                 "Override maximum number of tool-call rounds for this session."),
      plain<&Opts::planning>("planning", "Enable planning mode (default: False)."),
      plain<&Opts::goal_tracking>("goal_tracking", "Enable goal tracking (default: False)."),
      plain<&Opts::max_parse_retries>("max_parse_retries",
                                   "Max consecutive parse errors before abort (default: 2)."),
      plain<&Opts::tool_timeout_ms>("tool_timeout_ms", "Per-tool execution timeout in milliseconds."),
      plain<&Opts::circuit_breaker_threshold>("circuit_breaker_threshold",
                                           "Max LLM API failures before abort (default: 3)."),
      plain<&Opts::temperature>("temperature",
                             "Sampling temperature (0.0\u20131.0). Overrides the provider default.\n"
                             "Only applied when `model` is also set."),
      plain<&Opts::thinking_budget>("thinking_budget",
                                 "Extended thinking token budget. Enables chain-of-thought reasoning.\n"
                                 "Only applied when `model` is also set."),
      plain<&Opts::continuation_enabled>("continuation_enabled",
                                      "Enable or disable continuation injection (default: True)."),
      plain<&Opts::max_continuation_turns>("max_continuation_turns",
                                        "Maximum continuation injections per execution (default: 3)."),
      plain<&Opts::session_id>("session_id", "Session ID (auto-generated if not set). Set to save and "
                                          "resume sessions by name."),
      plain<&Opts::auto_save>("auto_save", "Automatically save the session after each turn (default: False)."),
      held<&Opts::vesk_transport>("vesk_transport",
                               "VESK transport configuration for external agent supervision."),
  };
  // Both methods take exclusive access because they append to inline_skills.
  s.methods = {
      fastcall_def("add_persona", &method<Opts, Access::exclusive, kAddPersona, &add_skill<kPersona>>,
                   "add_persona($self, name, content)\n--\n\n"
                   "Register a persona skill programmatically.\n\n"
                   "Personas replace the default role section of the system prompt.\n"
                   "Only one persona is active at a time (last registered wins).\n\n"
                   "Args:\n"
                   "    name: Unique skill name (kebab-case recommended, e.g. \"python-expert\")\n"
                   "    content: System prompt content for this persona"),
      fastcall_def("add_instruction",
                   &method<Opts, Access::exclusive, kAddInstruction, &add_skill<kInstruction>>,
                   "add_instruction($self, name, content)\n--\n\n"
                   "Register an instruction skill programmatically.\n\n"
                   "Instructions are injected into the system prompt at session start.\n"
                   "Use this instead of skill files for simple, one-off guidance.\n\n"
                   "Args:\n"
                   "    name: Unique skill name (kebab-case recommended, e.g. \"type-hints\")\n"
                   "    content: Markdown content describing the instruction"),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<Opts, Access::shared, &options_repr>)}};
  return s;
}

// Always returns false, so a bool function can report the failure with `return
// unknown_class(...)`. The TypeError names the option, the object's type name and the expected
// class.
bool unknown_class(const char* option, PyObject* o, const char* expected) {
  raise(PyExc_TypeError, std::string(option) + ": " + type_name_of(o) +
                             " object is not a " + expected);
  return false;
}

// A YAML double-quoted scalar: any name or kind text reads back as itself.
std::string yaml_quoted(std::string_view text) {
  // Only the double quote and the backslash are escaped with a backslash. Control bytes and DEL
  // become \xNN, so a tab becomes \x09. Every other byte is copied as it is, so a name like a"b is
  // written as "a\"b".
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The inline skills join the options' registry, made when there is none.
void add_inline_skills(const Opts& v, code::SessionOptions& c) {
  // With no inline skills, the registry is left exactly as it was, and no empty registry is
  // created.
  if (v.inline_skills.empty()) return;
  if (!c.skill_registry) c.skill_registry = code::SkillRegistry::create();
  for (const InlineSkill& s : v.inline_skills) {
    // For name python-expert and kind persona, the text begins with ---, then name:
    // "python-expert", then kind: "persona", then --- on separate lines, followed by the content
    // unchanged.
    const std::string text = "---\nname: " + yaml_quoted(s.name) + "\nkind: " + yaml_quoted(s.kind) +
                             "\n---\n" + s.content;
    std::optional<code::Skill> skill = code::Skill::parse(text);
    // A skill that does not parse only produces a message on stderr. The snapshot still succeeds,
    // and the remaining skills are still registered.
    if (!skill) {
      std::fputs(("ovrin-code: failed to parse inline skill '" + s.name + "' \u2014 skipping\n").c_str(),
                 stderr);
      continue;
    }
    c.skill_registry->register_skill(std::make_shared<const code::Skill>(std::move(*skill)));
  }
}

// Copies the fields into `c` in order. It returns false at the first held object whose class is
// not recognised, and by then `c` already holds every field written before that point.
bool read_snapshot(const Opts& v, code::SessionOptions& c) {
  c.model = v.model;
  // Only turns built-in skills on. When the flag is false, nothing is called, so whatever `c`
  // already had stays.
  if (v.builtin_skills) c.with_builtin_skills();
  for (const std::string& d : v.skill_dirs) c.with_skill_dirs(d);
  for (const std::string& d : v.agent_dirs) c.agent_dirs.emplace_back(d);
  c.auto_compact = v.auto_compact;
  if (v.auto_compact_threshold) c.with_auto_compact_threshold(*v.auto_compact_threshold);
  if (v.queue_config) c.with_queue_config(*v.queue_config);
  // A memory store contributes only when file_memory_store_dir yields a directory. Any other
  // object is ignored without an error.
  if (PyObject* m = v.memory_store.get()) {
    if (auto dir = file_memory_store_dir(m)) c.file_memory_dir = *dir;
  }
  if (PyObject* st = v.session_store.get()) {
    // A file store is passed on by its directory, and a memory store by its handle. An object that
    // is neither is ignored.
    if (auto dir = file_session_store_dir(st)) {
      c.with_file_session_store(*dir);
    } else if (code::SessionStoreHandle store = memory_session_store_of(st)) {
      c.with_session_store(std::move(store));
    }
  }
  // An object the session can't apply would silently drop what it asked for (redaction above
  // all): refuse it.
  if (PyObject* sp = v.security_provider.get()) {
    if (!is_default_security_provider(sp))
      return unknown_class("security_provider", sp, "DefaultSecurityProvider");
    c.with_default_security();
  }
  if (PyObject* r = v.document_parser_registry.get()) {
    std::shared_ptr<code::DocumentParserRegistry> registry = document_parser_registry_of(r);
    if (!registry) return unknown_class("document_parser_registry", r, "DocumentParserRegistry");
    c.document_parser_registry = std::move(registry);
  }
  // Unlike the memory and session stores, an unrecognised transport fails the whole snapshot.
  if (PyObject* t = v.vesk_transport.get()) {
    c.vesk_transport = vesk_transport_of(t);
    if (!c.vesk_transport) return unknown_class("vesk_transport", t, "transport");
  }
  // Unrecognised plugins are skipped with a message on stderr rather than failing the snapshot.
  for (const Held& plugin : v.plugins) {
    if (code::PluginHandle p = skill_plugin_of(plugin.get()))
      c.plugins.push_back(std::move(p));
    else
      std::fputs("ovrin-code: unknown plugin type \u2014 skipping\n", stderr);
  }
  add_inline_skills(v, c);
  // The prompt slots are set only when at least one of the four texts is present.
  if (v.role || v.guidelines || v.response_style || v.extra)
    c.with_prompt_slots({v.role, v.guidelines, v.response_style, v.extra});
  // These optional fields are assigned even when empty, which replaces anything `c` already held
  // for them.
  c.max_tool_rounds = v.max_tool_rounds;
  c.planning = v.planning;
  c.goal_tracking = v.goal_tracking;
  c.max_parse_retries = v.max_parse_retries;
  c.tool_timeout_ms = v.tool_timeout_ms;
  c.circuit_breaker_threshold = v.circuit_breaker_threshold;
  c.temperature = v.temperature;
  c.thinking_budget = v.thinking_budget;
  c.continuation_enabled = v.continuation_enabled;
  c.max_continuation_turns = v.max_continuation_turns;
  c.session_id = v.session_id;
  c.auto_save = v.auto_save;
  return true;
}

}  // namespace

// Reports every held object and every plugin to the collector, so reference cycles through these
// options can be found. A non-zero return from the visitor stops the walk and is passed on.
int SessionOptionsValue::traverse(visitproc visit, void* arg) const {
  if (int r = visit_refs(visit, arg, memory_store, session_store, security_provider,
                         document_parser_registry, vesk_transport)) {
    return r;
  }
  for (const Held& plugin : plugins) Py_VISIT(plugin.get());
  return 0;
}

void SessionOptionsValue::clear() {
  // Taken out first: releasing one may run code that looks at these options again.
  Held gone[] = {std::move(memory_store), std::move(session_store), std::move(security_provider),
                 std::move(document_parser_registry), std::move(vesk_transport)};
  // A moved-from vector is valid but its contents are unspecified, so clear() makes it empty. The
  // taken references are dropped when `gone` and `gone_plugins` go out of scope at the end of the
  // function.
  std::vector<Held> gone_plugins = std::move(plugins);
  plugins.clear();
}

ClassCell& SessionOptionsValue::py_class() {
  // A function-local static, so the class is created once, on first use.
  static ClassCell cell(&options_spec);
  return cell;
}

// Subclasses pass the type check. The read happens under shared access, the same kind the getters
// take, while the setters ask for exclusive access. If the class cannot be created, or that access
// is not obtained, the function returns false.
bool snapshot_options(PyObject* o, code::SessionOptions& out) {
  PyTypeObject* t = Opts::py_class().type();
  if (!t) return false;
  if (!PyObject_TypeCheck(o, t)) {
    raise(PyExc_TypeError, type_name_of(o) + " object cannot be converted to 'SessionOptions'");
    return false;
  }
  auto* inst = reinterpret_cast<Instance<Opts>*>(o);
  Borrow b = Borrow::take(inst->borrow, Access::shared);
  if (!b) return false;
  return read_snapshot(inst->value, out);
}

}  // namespace ovrin::py
