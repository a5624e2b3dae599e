/*
 * Implements most Session methods beyond send and stream: direct tool calls and their one-text
 * shortcuts, agent directories, live MCP servers, hooks, agent memory and the lane queue, plus the
 * Session's properties and repr. Each method reads its arguments and copies the shared session or
 * memory handle. It then runs the core call through the blocking bridge, or with the interpreter
 * lock released, and converts the answer, often by writing JSON text that json.loads reads back.
 * Hook handlers and queue callables run on other threads and take the interpreter lock themselves.
 * A thread-local marker records which queue callable a thread is running, so a callable can't wait
 * on its own full lane.
 */
#include "python/session_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "core/hooks/hook_event.hpp"
#include "memory/memory_item.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "python/kit/bridge.hpp"
#include "python/kit/callback.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/json_bridge.hpp"
#include "python/kit/to_py.hpp"
#include "python/records.hpp"
#include "python/session.hpp"
#include "python/value_classes.hpp"

namespace ovrin::py {
namespace {

using code::CodeError;
using V = SessionValue;

// The log target for hook handler failures on events that don't block. Those failures are logged
// and then let through.
constexpr std::string_view kHookLogTarget = "ovrin_code::python::hooks";

// --- direct tool calls

PyObject* tool_result(std::string name, code::DirectToolResult r) {
  // Packs the core's direct-tool result, together with the tool name the caller used, into the
  // Python ToolResult value.
  ToolResultValue v;
  v.name = std::move(name);
  v.output = std::move(r.output);
  v.exit_code = r.exit_code;
  return make_instance(std::move(v));
}

constexpr const char* kToolNames[] = {"name", "args"};
constexpr ParamSpec kTool{"Session.tool()", kToolNames, 2, 2};

// Runs one named tool directly with a dict of arguments converted to JSON. No model is involved.
PyObject* tool(Instance<V>& self, const Args& a) {
  std::string name;
  if (!a.read(0, name)) return nullptr;
  PyObject* args = a[1];
  // Only a dict is accepted. Other values that JSON could carry, such as lists, are refused here
  // with TypeError naming `args`.
  if (!PyDict_Check(args)) {
    raise(PyExc_TypeError, type_name_of(args) + " object cannot be converted to 'PyDict'");
    name_type_error("args");
    return nullptr;
  }
  // There are two failure layers. An empty optional means Python raised during conversion. An
  // error Result means the dict held something JSON can't carry, and that is reported as
  // ValueError.
  auto value = py_json_value(args);
  if (!value) return nullptr;
  if (!*value) return raise(PyExc_ValueError, "Invalid JSON args: " + value->error().to_string());
  code::SessionHandle s = self.value.session;
  auto r = run_blocking_here(s->tool(name, std::move(**value)));
  if (!r) return nullptr;
  // A core failure is raised with the "Tool execution failed: " prefix, and a success returns a
  // ToolResult carrying the name given.
  if (!*r) return raise_core("Tool execution failed: ", *r);
  return tool_result(std::move(name), std::move(**r));
}

// The one-text shortcuts: a core error's display text is the whole message.
template <class T>
PyObject* shortcut_result(std::optional<Result<T, CodeError>> r) {
  // The shared tail of read_file, bash, glob and grep. A bridge failure keeps its error, and a
  // core error is raised with an empty prefix, so its display text is the whole message.
  if (!r) return nullptr;
  if (!*r) return raise_core("", *r);
  // The success value goes straight through to_py.
  return to_py(**r);
}

constexpr const char* kPathNames[] = {"path"};
constexpr ParamSpec kReadFile{"Session.read_file()", kPathNames, 1, 1};
constexpr const char* kCommandNames[] = {"command"};
constexpr ParamSpec kBash{"Session.bash()", kCommandNames, 1, 1};
constexpr const char* kPatternNames[] = {"pattern"};
constexpr ParamSpec kGlob{"Session.glob()", kPatternNames, 1, 1};
constexpr ParamSpec kGrep{"Session.grep()", kPatternNames, 1, 1};

// Reads a workspace file through the core and returns its text.
PyObject* read_file(Instance<V>& self, const Args& a) {
  std::string path;
  if (!a.read(0, path)) return nullptr;
  code::SessionHandle s = self.value.session;
  return shortcut_result(run_blocking(s->read_file(std::move(path))));
}

// Runs a shell command in the workspace through the core and returns its text result.
PyObject* bash(Instance<V>& self, const Args& a) {
  std::string command;
  if (!a.read(0, command)) return nullptr;
  code::SessionHandle s = self.value.session;
  return shortcut_result(run_blocking(s->bash(std::move(command))));
}

// Lists workspace files matching a glob pattern, as one text value.
PyObject* glob(Instance<V>& self, const Args& a) {
  std::string pattern;
  if (!a.read(0, pattern)) return nullptr;
  code::SessionHandle s = self.value.session;
  return shortcut_result(run_blocking(s->glob(std::move(pattern))));
}

// Searches file contents with the pattern, as one text value.
PyObject* grep(Instance<V>& self, const Args& a) {
  std::string pattern;
  if (!a.read(0, pattern)) return nullptr;
  code::SessionHandle s = self.value.session;
  return shortcut_result(run_blocking(s->grep(std::move(pattern))));
}

constexpr const char* kRunTeamNames[] = {"goal", "lead_agent", "worker_agent", "reviewer_agent",
                                          "max_steps"};
constexpr ParamSpec kRunTeam{"Session.run_team()", kRunTeamNames, 5, 1};

PyObject* run_team(Instance<V>& self, const Args& a) {
  // The three agent kinds default to "general" when they are omitted.
  std::string goal, lead = "general", worker = "general", reviewer = "general";
  std::optional<uint64_t> max_steps;
  if (!a.read(0, goal) || !a.read(1, lead) || !a.read(2, worker) || !a.read(3, reviewer) ||
      !a.read(4, max_steps)) {
    return nullptr;
  }
  // E.g. run_team("fix tests") sends {"goal":"fix
  // tests","lead_agent":"general","worker_agent":"general","reviewer_agent":"general"} with no
  // max_steps key.
  json::Value args = json::Value::object({{"goal", goal},
                                          {"lead_agent", lead},
                                          {"worker_agent", worker},
                                          {"reviewer_agent", reviewer}});
  // max_steps is added only when given and is left out of the object otherwise.
  if (max_steps) args.insert("max_steps", *max_steps);
  code::SessionHandle s = self.value.session;
  // Goes through the same core tool call as Session.tool("run_team", ...), with the result named
  // "run_team".
  auto r = run_blocking(s->tool("run_team", std::move(args)));
  if (!r) return nullptr;
  if (!*r) return raise_core("run_team failed: ", *r);
  return tool_result("run_team", std::move(**r));
}

// --- identity and saving

PyObject* session_id(Instance<V>& self) { return to_py(self.value.session->session_id()); }
// A path that is not valid UTF-8 shows replacement characters where it can't be decoded.
PyObject* display_path(const std::filesystem::path& p) {
  // native() is the path's byte string. Decoding with "replace" puts U+FFFD where the bytes aren't
  // UTF-8 instead of failing.
  const std::string& text = p.native();
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The workspace property, decoded as in display_path.
PyObject* workspace(Instance<V>& self) { return display_path(self.value.session->workspace()); }
PyObject* init_warning(Instance<V>& self) {
  const auto& w = self.value.session->init_warning();
  // No deferred warning gives None.
  if (!w) Py_RETURN_NONE;
  return to_py(*w);
}
// True only when the session has a memory handle. The memory methods raise without one.
PyObject* has_memory(Instance<V>& self) { return PyBool_FromLong(self.value.session->memory() != nullptr); }

PyObject* repr(Instance<V>& self) {
  // The path is decoded first, so a failure there returns null before any formatting.
  Ref path = Ref::steal(display_path(self.value.session->workspace()));
  if (!path) return nullptr;
  // %s takes the id's bytes and %U the decoded path object, giving e.g. Session(id='abc',
  // workspace='/tmp/w').
  return PyUnicode_FromFormat("Session(id='%s', workspace='%U')",
                              self.value.session->session_id().c_str(), path.get());
}

PyObject* save(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  // A core failure raises with the "Save failed: " prefix, and success returns None.
  auto r = run_blocking(s->save());
  if (!r) return nullptr;
  if (!*r) return raise_core("Save failed: ", *r);
  Py_RETURN_NONE;
}

PyObject* tool_names(Instance<V>& self) { return to_py(self.value.session->tool_names()); }

// --- agent directories

constexpr ParamSpec kRegisterAgentDir{"Session.register_agent_dir()", kPathNames, 1, 1};

// Plain blocking file reads: the lock is released without going through the runtime.
PyObject* register_agent_dir(Instance<V>& self, const Args& a) {
  std::string path;
  if (!a.read(0, path)) return nullptr;
  // The handle is copied before the lock is released, so the scan holds the session without
  // touching this Python object.
  code::SessionHandle s = self.value.session;
  std::size_t count = 0;
  Py_BEGIN_ALLOW_THREADS
  count = s->register_agent_dir(std::filesystem::path(path));
  Py_END_ALLOW_THREADS
  return to_py(uint64_t{count});
}

// --- live MCP servers

constexpr const char* kAddMcpNames[] = {"name", "transport", "command", "args",
                                        "url",  "headers",   "env",     "timeout_ms"};
constexpr ParamSpec kAddMcp{"Session.add_mcp_server()", kAddMcpNames, 8, 1};

PyObject* add_mcp_server(Instance<V>& self, const Args& a) {
  // transport defaults to "stdio". Every other argument is optional, and each transport checks its
  // own.
  std::string name, transport = "stdio";
  std::optional<std::string> command, url;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> headers, env;
  std::optional<uint64_t> timeout_ms;
  if (!a.read(0, name) || !a.read(1, transport) || !a.read(2, command) || !a.read(3, args) ||
      !a.read(4, url) || !a.read(5, headers) || !a.read(6, env) || !a.read(7, timeout_ms)) {
    return nullptr;
  }
  code::McpServerConfig config;
  // Each transport needs its own field: stdio a command (args default to empty), and the HTTP
  // kinds a url (headers default to empty). Fields meant for the other kinds are ignored.
  if (transport == "stdio") {
    if (!command) return raise(PyExc_RuntimeError, "'command' is required for stdio transport");
    config.transport = code::McpTransportConfig::Stdio{*command, args.value_or(std::vector<std::string>{})};
  } else if (transport == "http") {
    if (!url) return raise(PyExc_RuntimeError, "'url' is required for http transport");
    config.transport = code::McpTransportConfig::Http{*url, headers.value_or(std::map<std::string, std::string>{})};
  } else if (transport == "streamable-http" || transport == "streamable_http") {
    if (!url) return raise(PyExc_RuntimeError, "'url' is required for streamable-http transport");
    config.transport = code::McpTransportConfig::StreamableHttp{
        *url, headers.value_or(std::map<std::string, std::string>{})};
  } else {
    // An unknown transport is a RuntimeError listing the accepted names.
    return raise(PyExc_RuntimeError, "Unknown transport '" + transport +
                                         "'. Use 'stdio', 'http', or 'streamable-http'");
  }
  config.name = name;
  config.enabled = true;
  // env is set whichever transport was chosen and defaults to empty.
  config.env = env.value_or(std::map<std::string, std::string>{});
  // Milliseconds become whole seconds, rounded down, with a floor of 1; omitted gives 60. E.g.
  // 1500 gives 1, 500 gives 0 raised to 1, and 90000 gives 90.
  config.tool_timeout_secs = timeout_ms ? std::max<uint64_t>(*timeout_ms / 1000, 1) : 60;
  code::SessionHandle s = self.value.session;
  auto r = run_blocking(s->add_mcp_server(std::move(config)));
  if (!r) return nullptr;
  if (!*r) return raise_core("add_mcp_server failed: ", *r);
  // The core answers with the number of tools registered, which is returned as an int.
  return to_py(uint64_t{**r});
}

constexpr const char* kNameNames[] = {"name"};
constexpr ParamSpec kRemoveMcp{"Session.remove_mcp_server()", kNameNames, 1, 1};

PyObject* remove_mcp_server(Instance<V>& self, const Args& a) {
  std::string name;
  if (!a.read(0, name)) return nullptr;
  code::SessionHandle s = self.value.session;
  // A core failure raises with the "remove_mcp_server failed: " prefix, and success returns None.
  auto r = run_blocking(s->remove_mcp_server(std::move(name)));
  if (!r) return nullptr;
  if (!*r) return raise_core("remove_mcp_server failed: ", *r);
  Py_RETURN_NONE;
}

PyObject* mcp_status(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  // This answer has no core error case; only a bridge failure returns null.
  auto r = run_blocking(s->mcp_status());
  if (!r) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // Builds {name: {"connected": bool, "tool_count": int, "error": str or None}}, one entry per
  // server the core reports.
  for (const auto& [name, status] : *r) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) return nullptr;
    Ref connected = Ref::steal(to_py(status.connected));
    Ref count = Ref::steal(to_py(uint64_t{status.tool_count}));
    // A server with no error gets None. borrow takes its own reference, so the Ref may drop it
    // like the others.
    Ref error = status.error ? Ref::steal(to_py(*status.error)) : Ref::borrow(Py_None);
    if (!connected || !count || !error ||
        PyDict_SetItemString(entry.get(), "connected", connected.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "tool_count", count.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "error", error.get()) < 0) {
      // Any failed conversion or insert abandons the result, and the partly built dicts are freed
      // by their Refs.
      return ensure_error();
    }
    Ref key = Ref::steal(to_py(name));
    if (!key || PyDict_SetItem(out.get(), key.get(), entry.get()) < 0) return ensure_error();
  }
  return out.release();
}

// --- hooks

// Calls a Python handler with the event dict under the interpreter lock. A failure (the handler
// raising, not callable, or answering with something that is no decision) blocks a gating event
// - a broken security hook must not let the action through - and is logged for the others.
class PyHookHandler final : public code::HookHandler {
 public:
  explicit PyHookHandler(SharedRef handler) : handler_(std::move(handler)) {}

  // Runs the Python handler for one event and turns its answer into a hook response.
  code::HookResponse handle(const code::HookEvent& event) const override {
    // On PreToolUse and PrePrompt a failure blocks, with the reason in the block text. On every
    // other event it is logged as a warning and execution continues.
    auto failed = [&](const std::string& what) {
      code::HookEventType t = event.event_type();
      if (t == code::HookEventType::PreToolUse || t == code::HookEventType::PrePrompt) {
        return code::HookResponse::block("hook handler failed: " + what);
      }
      OVRIN_LOG(log::Level::Warn, kHookLogTarget)
          .field("event", std::string(code::hook_event_type_name(t)))
          .field("error", what)
          .message("hook handler failed");
      return code::HookResponse::continue_();
    };
    // The event is serialized before the lock is taken, so that work doesn't hold the interpreter.
    std::string text = event.to_json();
    std::string why_not;
    std::optional<CallbackLock> lock = CallbackLock::acquire(why_not);
    if (!lock) return failed(why_not);
    Ref json_module = import_json();
    if (!json_module) return failed(fetch_error_text());
    // The event reaches Python as the dict json.loads builds from the event's JSON text.
    Ref arg = Ref::steal(py_json_loads(json_module.get(), text));
    if (!arg) return failed(fetch_error_text());
    // Held for the call: the owning Session may be collected while the core still runs.
    Ref handler = handler_.lend();
    if (!handler) return failed("the handler was released with its session");
    Ref answer = Ref::steal(PyObject_CallOneArg(handler.get(), arg.get()));
    if (!answer) return failed(fetch_error_text());
    // None means continue unchanged. Any non-dict answer counts as a failure.
    if (answer.get() == Py_None) return code::HookResponse::continue_();
    if (!PyDict_Check(answer.get())) {
      return failed("handler returned " + type_name_of(answer.get()) + ", not a decision dict");
    }
    return decision(answer.get(), failed);
  }

 private:
  template <class Failed>
  static code::HookResponse decision(PyObject* dict, Failed& failed) {
    // The lookup gives a borrowed pointer and null when the key is absent. An absent or non-str
    // action leaves name empty, which falls through to continue.
    PyObject* action = PyDict_GetItemString(dict, "action");
    std::string name;
    if (action && PyUnicode_Check(action) && !from_py(action, name)) return failed(fetch_error_text());
    // "skip" skips the remaining hooks, per the register_hook docstring.
    if (name == "skip") return code::HookResponse::skip();
    if (name == "block") {
      // reason is optional. A reason that isn't a str is ignored, and a failed conversion has its
      // error cleared so none is left pending.
      PyObject* reason = PyDict_GetItemString(dict, "reason");
      std::string text = "Blocked by hook";
      if (reason && PyUnicode_Check(reason) && !from_py(reason, text)) PyErr_Clear();
      return code::HookResponse::block(std::move(text));
    }
    if (name == "retry") {
      // delay_ms defaults to 1000. A value that doesn't convert to an unsigned integer has its
      // error cleared and also gives 1000.
      PyObject* delay = PyDict_GetItemString(dict, "delay_ms");
      uint64_t ms = 1000;
      if (delay && !from_py(delay, ms)) {
        PyErr_Clear();
        ms = 1000;
      }
      return code::HookResponse::retry(ms);
    }
    // Continue, with the payload the handler proposes in place of the event's, if any.
    PyObject* modified = PyDict_GetItemString(dict, "modified");
    // No modified payload, or None, continues with the event unchanged.
    if (!modified || modified == Py_None) return code::HookResponse::continue_();
    auto value = py_json_value(modified);
    if (!value) return failed(fetch_error_text());
    // A payload JSON can't carry is a failure, so on a gating event it blocks.
    if (!*value) return failed("modified payload is not JSON: " + value->error().to_string());
    return code::HookResponse::continue_(std::move(**value));
  }

  // Shared with the Session's hook_handlers entry, so Session.clear empties it and lend then
  // returns null.
  SharedRef handler_;
};

// The accepted event names, quoted in the ValueError for an unknown event_type.
constexpr const char* kEventList =
    "pre_tool_use, post_tool_use, generate_start, generate_end, session_start, session_end, "
    "skill_load, skill_unload, pre_prompt, post_response, on_error";

// One optional text of the matcher dict; a present value must be a str.
bool matcher_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
  // An absent key leaves `out` untouched. A present value that doesn't convert to str leaves
  // from_py's error set, and the caller returns null.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (!v) return true;
  std::string s;
  if (!from_py(v, s)) return false;
  out = std::move(s);
  return true;
}

template <class T>
bool config_value(PyObject* dict, const char* key, T& out) {
  // An absent key keeps the HookConfig default. A present one must convert to the field's type.
  PyObject* v = PyDict_GetItemString(dict, key);
  return !v || from_py(v, out);
}

constexpr const char* kRegisterNames[] = {"hook_id", "event_type", "matcher", "config", "handler"};
constexpr ParamSpec kRegister{"Session.register_hook()", kRegisterNames, 5, 2};

bool optional_dict(const Args& a, std::size_t i, const char* name, PyObject*& out) {
  // Omitted and None both give null. Any other value must be a dict, or TypeError names the
  // argument.
  out = a[i] && a[i] != Py_None ? a[i] : nullptr;
  if (out && !PyDict_Check(out)) {
    raise(PyExc_TypeError, type_name_of(out) + " object cannot be converted to 'PyDict'");
    name_type_error(name);
    return false;
  }
  return true;
}

// Registers a hook with the core and, when a handler is given, a PyHookHandler for it. Returns
// None.
PyObject* register_hook(Instance<V>& self, const Args& a) {
  std::string id, event_name;
  PyObject* matcher = nullptr;
  PyObject* config = nullptr;
  if (!a.read(0, id) || !a.read(1, event_name) || !optional_dict(a, 2, "matcher", matcher) ||
      !optional_dict(a, 3, "config", config)) {
    return nullptr;
  }
  // The handler is optional and isn't checked for being callable. A non-callable fails when an
  // event arrives, through the handler's failure path.
  PyObject* handler = a[4] && a[4] != Py_None ? a[4] : nullptr;
  // An unknown event name gives ValueError listing every accepted one.
  std::optional<code::HookEventType> type = code::hook_event_type_from_name(event_name);
  if (!type) {
    return raise(PyExc_ValueError, "Invalid hook event type: '" + event_name +
                                       "'. Expected one of: " + kEventList);
  }
  code::Hook hook(id, *type);
  if (matcher) {
    code::HookMatcher m;
    if (!matcher_text(matcher, "tool", m.tool) ||
        !matcher_text(matcher, "path_pattern", m.path_pattern) ||
        !matcher_text(matcher, "command_pattern", m.command_pattern) ||
        !matcher_text(matcher, "session_id", m.session_id) ||
        !matcher_text(matcher, "skill", m.skill)) {
      return nullptr;
    }
    // Only the five listed keys are read; other keys in the matcher dict are ignored.
    hook = std::move(hook).with_matcher(std::move(m));
  }
  if (config) {
    // Fields are overwritten in place, only for the keys present.
    code::HookConfig& c = hook.config;
    if (!config_value(config, "priority", c.priority) ||
        !config_value(config, "timeout_ms", c.timeout_ms) ||
        !config_value(config, "async_execution", c.async_execution) ||
        !config_value(config, "max_retries", c.max_retries)) {
      return nullptr;
    }
  }
  const code::SessionHandle& s = self.value.session;
  // The hook goes to the core before its handler. Without a handler only the hook is registered,
  // and hook_handlers is left as it was.
  s->register_hook(std::move(hook));
  // A replaced handler is released last, once the table is consistent again.
  SharedRef replaced;
  if (handler) {
    // One SharedRef is shared by the core's PyHookHandler and the map entry, so clearing the
    // Session reaches the handler the core holds.
    SharedRef held(Ref::borrow(handler));
    s->register_hook_handler(id, std::make_shared<PyHookHandler>(held));
    // The old handler for this id stays in `replaced` until return, so it is dropped after both
    // tables hold the new one.
    replaced = std::exchange(self.value.hook_handlers[id], std::move(held));
  }
  Py_RETURN_NONE;
}

constexpr const char* kHookIdNames[] = {"hook_id"};
constexpr ParamSpec kUnregister{"Session.unregister_hook()", kHookIdNames, 1, 1};

PyObject* unregister_hook(Instance<V>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  // The core handler goes first, then the map entry. The extracted node lives until return, so the
  // Python handler is released after the answer is built.
  self.value.session->unregister_hook_handler(id);
  auto removed = self.value.hook_handlers.extract(id);
  // The bool reports whether the core had a hook with this id.
  return PyBool_FromLong(self.value.session->unregister_hook(id).has_value());
}

PyObject* hook_count(Instance<V>& self) { return to_py(uint64_t{self.value.session->hook_count()}); }

// --- memory

// The session's memory, held for the whole call; null with RuntimeError set without one.
code::AgentMemoryHandle memory_of(Instance<V>& self) {
  // The copy keeps the memory alive for the caller's whole call. Null means RuntimeError is
  // already set.
  code::AgentMemoryHandle memory = self.value.session->memory();
  if (!memory) raise(PyExc_RuntimeError, "Memory not configured for this session");
  return memory;
}

// A compact JSON answer decoded by the json module, which must give the expected container.
PyObject* decoded(const std::string& text, bool want_list) {
  // The text is decoded by json.loads, then checked for a list or a dict as the caller asks.
  Ref json_module = import_json();
  if (!json_module) return nullptr;
  Ref value = Ref::steal(py_json_loads(json_module.get(), text));
  if (!value) return nullptr;
  const bool fits = want_list ? PyList_Check(value.get()) : PyDict_Check(value.get());
  if (!fits) {
    // E.g. a dict when a list was wanted gives "Unexpected result: 'dict' object cannot be
    // converted to 'PyList'".
    return raise(PyExc_RuntimeError, "Unexpected result: '" + type_name_of(value.get()) +
                                         "' object cannot be converted to '" +
                                         (want_list ? "PyList" : "PyDict") + "'");
  }
  return value.release();
}

// The bridge carries values; a clearing operation answers true once done.
rt::Task<bool> finished(rt::Task<void> task) {
  // Completes when the clear is done, giving true so the bridge has a value to return.
  co_await std::move(task);
  co_return true;
}

template <class T>
PyObject* failed(const char* prefix, const Result<T, code::GeneralError>& r) {
  // A RuntimeError with the prefix and the error's long form.
  return raise(PyExc_RuntimeError, std::string(prefix) + r.error().long_form());
}

PyObject* items_answer(const Result<std::vector<code::MemoryItem>, code::GeneralError>& r) {
  if (!r) return failed("Recall failed: ", r);
  // The items go to JSON text and come back as a list of dicts.
  return decoded(memory::items_to_json(*r), true);
}

// A lookup run on this thread with the interpreter lock released: the store blocks here rather
// than on the runtime, so a short recall costs no thread hops. The bridge's lock release refuses
// on a runtime thread like every blocking call, and takes the lock back however the lookup ends.
template <class Lookup>
PyObject* looked_up(Lookup lookup) {
  std::optional<Result<std::vector<code::MemoryItem>, code::GeneralError>> r;
  {
    // A refused release returns null with the error set, before the lookup runs.
    detail::ReleasedLock released;
    if (!released.ok()) return nullptr;
    // The lookup runs without the interpreter lock, so it must not touch Python objects.
    r.emplace(lookup());
  }
  // `released` is gone by now, so the conversion runs with the lock held again.
  return items_answer(*r);
}

constexpr const char* kRememberSuccessNames[] = {"task", "tools", "result"};
constexpr ParamSpec kRememberSuccess{"Session.remember_success()", kRememberSuccessNames, 3, 3};

PyObject* remember_success(Instance<V>& self, const Args& a) {
  std::string task, result;
  std::vector<std::string> tools;
  // Argument order is task, tools, result, unlike remember_failure.
  if (!a.read(0, task) || !a.read(1, tools) || !a.read(2, result)) return nullptr;
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  // A core failure raises with the "Remember failed: " prefix, and success returns None.
  auto r = run_blocking(m->remember_success(std::move(task), std::move(tools), std::move(result)));
  if (!r) return nullptr;
  if (!*r) return failed("Remember failed: ", *r);
  Py_RETURN_NONE;
}

constexpr const char* kRememberFailureNames[] = {"task", "error", "tools"};
constexpr ParamSpec kRememberFailure{"Session.remember_failure()", kRememberFailureNames, 3, 3};

PyObject* remember_failure(Instance<V>& self, const Args& a) {
  std::string task, error;
  std::vector<std::string> tools;
  // Argument order is task, error, tools.
  if (!a.read(0, task) || !a.read(1, error) || !a.read(2, tools)) return nullptr;
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  auto r = run_blocking(m->remember_failure(std::move(task), std::move(error), std::move(tools)));
  if (!r) return nullptr;
  if (!*r) return failed("Remember failed: ", *r);
  Py_RETURN_NONE;
}

constexpr const char* kRecallSimilarNames[] = {"query", "limit"};
constexpr ParamSpec kRecallSimilar{"Session.recall_similar()", kRecallSimilarNames, 2, 1};

PyObject* recall_similar(Instance<V>& self, const Args& a) {
  std::string query;
  // The limit defaults to 5 when it is omitted.
  uint64_t limit = 5;
  if (!a.read(0, query) || !a.read(1, limit)) return nullptr;
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  // The lambda captures by reference and runs once, inside looked_up, so moving `query` there is
  // fine.
  return looked_up([&] { return m->recall_similar_blocking(std::move(query), limit); });
}

constexpr const char* kRecallByTagsNames[] = {"tags", "limit"};
constexpr ParamSpec kRecallByTags{"Session.recall_by_tags()", kRecallByTagsNames, 2, 1};

PyObject* recall_by_tags(Instance<V>& self, const Args& a) {
  std::vector<std::string> tags;
  // The limit defaults to 10 when it is omitted.
  uint64_t limit = 10;
  if (!a.read(0, tags) || !a.read(1, limit)) return nullptr;
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  return looked_up([&] { return m->recall_by_tags_blocking(std::move(tags), limit); });
}

constexpr const char* kLimitNames[] = {"limit"};
// One parameter and none required, so memory_recent() uses 10.
constexpr ParamSpec kMemoryRecent{"Session.memory_recent()", kLimitNames, 1, 0};

PyObject* memory_recent(Instance<V>& self, const Args& a) {
  uint64_t limit = 10;
  if (!a.read(0, limit)) return nullptr;
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  return looked_up([&] { return m->get_recent_blocking(limit); });
}

PyObject* memory_stats(Instance<V>& self) {
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  // A core failure raises with the "Stats failed: " prefix.
  auto r = run_blocking(m->stats());
  if (!r) return nullptr;
  if (!*r) return failed("Stats failed: ", *r);
  const code::MemoryStats& st = **r;
  // The three counts are written as compact JSON and read back into a dict such as
  // {"long_term_count": 3, "short_term_count": 1, "working_count": 0}.
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("long_term_count");
  w.u64(st.long_term_count);
  w.key("short_term_count");
  w.u64(st.short_term_count);
  w.key("working_count");
  w.u64(st.working_count);
  w.end_object();
  return decoded(w.str(), false);
}

PyObject* get_working(Instance<V>& self) {
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  // This answer has no core error case; only a bridge failure returns null.
  auto r = run_blocking(m->get_working());
  if (!r) return nullptr;
  return decoded(memory::items_to_json(*r), true);
}

PyObject* clear_working(Instance<V>& self) {
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  // finished turns the void clear into a bool task, so an empty result can only mean a bridge
  // error.
  if (!run_blocking(finished(m->clear_working()))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_short_term(Instance<V>& self) {
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  auto r = run_blocking(m->get_short_term());
  if (!r) return nullptr;
  return decoded(memory::items_to_json(*r), true);
}

PyObject* clear_short_term(Instance<V>& self) {
  code::AgentMemoryHandle m = memory_of(self);
  if (!m) return nullptr;
  if (!run_blocking(finished(m->clear_short_term()))) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// --- lane queue

// The session and lane of the queue command whose callable the calling thread runs, if any.
struct LaneCall {
  // Used only to compare against the submitting session's address, never dereferenced.
  const code::Session* session;  // compared only
  code::SessionLane lane;
};
// Null when this thread isn't running a queue callable. It is per thread, because callables run on
// blocking-pool threads.
thread_local const LaneCall* t_lane_call = nullptr;

// While it lives, the calling thread runs `call`'s callable: blocking calls are allowed and
// t_lane_call names `call`. Both are put back on the way out, a throw included.
class InLaneCall {
 public:
  // Installs `call` and keeps the previous marker, so a callable run inside another callable's
  // call puts the outer one back.
  explicit InLaneCall(const LaneCall& call) : outer_(std::exchange(t_lane_call, &call)) {}
  ~InLaneCall() { t_lane_call = outer_; }
  InLaneCall(const InLaneCall&) = delete;
  InLaneCall& operator=(const InLaneCall&) = delete;

 private:
  // Lets the callable make blocking calls, such as send on its session, for as long as this object
  // lives.
  BlockingCallsAllowed allowed_;
  const LaneCall* outer_;
};

// A Python callable as a queue command. The call runs on the blocking pool, which takes the
// interpreter lock there; the callable is shared with that call, so whichever drops it last
// releases it (through the pending-release queue when off the lock). Nothing waits on the call
// but its submitter, so the callable may make blocking calls, its own session's included.
class PyCallableCommand final : public code::SessionCommand {
 public:
  // The callable is wrapped in a shared_ptr, so the pool job's copy keeps it alive apart from this
  // command object.
  PyCallableCommand(Ref callable, LaneCall call)
      : callable_(std::make_shared<Ref>(std::move(callable))), call_(call) {}

  rt::Task<Result<json::Value, code::GeneralError>> execute() override {
    // The job captures copies of the callable and the LaneCall, so it doesn't depend on this
    // command outliving the spawn.
    auto job = [callable = callable_, call = call_] {
      // Marks the thread as running this lane call until the callable returns.
      InLaneCall in_call(call);
      return call_python_callable(*callable);
    };
    // Two layers: a join error from the pool, or the callable's own Result of a JSON value or an
    // error text.
    Result<Result<json::Value, std::string>, rt::JoinError> done =
        co_await rt::spawn_blocking(std::move(job));
    // The pool failing to join becomes a "Task join error: " error.
    if (!done) co_return unexpected(code::GeneralError("Task join error: " + done.error().message()));
    // The callable's error text becomes the command's error.
    if (!*done) co_return unexpected(code::GeneralError(std::move(done->error())));
    co_return std::move(**done);
  }
  std::string command_type() const override { return "python"; }

 private:
  std::shared_ptr<Ref> callable_;
  LaneCall call_;
};

// Core records reach Python as JSON text read back by `json.loads`.
PyObject* loads_checked(const std::string& text, bool want_list) {
  // The same decoding and container check as `decoded`, with the type name unquoted in the
  // message.
  Ref json_module = import_json();
  if (!json_module) return nullptr;
  Ref obj = Ref::steal(py_json_loads(json_module.get(), text));
  if (!obj) return nullptr;
  const bool ok = want_list ? PyList_Check(obj.get()) : PyDict_Check(obj.get());
  if (!ok) {
    return raise(PyExc_RuntimeError, "Unexpected result: " + type_name_of(obj.get()) +
                                         " object cannot be converted to '" +
                                         (want_list ? "PyList'" : "PyDict'"));
  }
  return obj.release();
}

PyObject* has_queue(Instance<V>& self) {
  // True when the session has a lane queue.
  return PyBool_FromLong(self.value.session->lane_queue() != nullptr);
}

constexpr const char* kSetLaneHandlerNames[] = {"lane", "mode", "timeout_ms"};
constexpr ParamSpec kSetLaneHandler{"Session.set_lane_handler()", kSetLaneHandlerNames, 3, 1};

rt::Task<bool> store_lane_handler(code::SessionHandle s, code::SessionLane lane,
                                  code::LaneHandlerConfig config) {
  // Completes when the handler is stored, giving true so the bridge has a value to return.
  co_await s->set_lane_handler(lane, config);
  co_return true;
}

PyObject* set_lane_handler(Instance<V>& self, const Args& a) {
  // mode defaults to "internal" and the timeout to the core's default.
  std::string lane_name, mode_name = "internal";
  uint64_t timeout_ms = code::kDefaultHandlerTimeoutMs;
  if (!a.read(0, lane_name) || !a.read(1, mode_name) || !a.read(2, timeout_ms)) return nullptr;
  // An unknown lane or mode name makes the parser return empty, and this returns null.
  std::optional<code::SessionLane> lane = parse_lane(lane_name);
  if (!lane) return nullptr;
  std::optional<code::TaskHandlerMode> mode = parse_handler_mode(mode_name);
  if (!mode) return nullptr;
  code::LaneHandlerConfig config{*mode, timeout_ms};
  if (!run_blocking(store_lane_handler(self.value.session, *lane, config))) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kCompleteNames[] = {"task_id", "success", "result", "error"};
constexpr ParamSpec kComplete{"Session.complete_external_task()", kCompleteNames, 4, 1};

// Marks an external task as done with the given outcome and reports whether the core found it.
PyObject* complete_external_task(Instance<V>& self, const Args& a) {
  std::string task_id;
  bool success = true;
  std::optional<std::string> error;
  // task_id, success and error are read first; result, at index 2, is converted after them.
  if (!a.read(0, task_id) || !a.read(1, success) || !a.read(3, error)) return nullptr;
  code::ExternalTaskResult answer;
  answer.success = success;
  answer.error = std::move(error);
  // A result that is None or omitted gives an empty JSON object.
  answer.result = json::Value::object();
  if (PyObject* result = a[2]; result != nullptr && result != Py_None) {
    auto parsed = py_json_value(result);
    if (!parsed) return nullptr;
    // A result JSON can't carry is a ValueError.
    if (!*parsed) return raise(PyExc_ValueError, "Invalid JSON: " + parsed->error().to_string());
    answer.result = std::move(**parsed);
  }
  code::SessionHandle s = self.value.session;
  auto done = run_blocking(s->complete_external_task(std::move(task_id), std::move(answer)));
  if (!done) return nullptr;
  // The core's bool: whether the task was found and completed.
  return PyBool_FromLong(*done);
}

PyObject* pending_external_tasks(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  auto tasks = run_blocking(s->pending_external_tasks());
  if (!tasks) return nullptr;
  // The core's list of pending tasks is serialized and read back as a list of dicts.
  return loads_checked(json::to_string(*tasks), true);
}

std::string stats_text(const code::SessionQueueStats& stats) {
  // Doubled braces are literal braces in fmt. E.g. counts 2, 1, 0 start the text
  // {"total_pending":2,"total_active":1,"external_pending":0,"lanes":{ .
  std::string out = fmt::format(R"({{"total_pending":{},"total_active":{},"external_pending":{},"lanes":{{)",
                                stats.total_pending, stats.total_active, stats.external_pending);
  bool first = true;
  for (const auto& [name, lane] : stats.lanes) {
    // A comma goes before every lane entry but the first.
    if (!first) out += ',';
    first = false;
    // Each lane is keyed by its map name and repeats its lane name; handler_mode is written with
    // json::to_string.
    out += fmt::format(R"("{}":{{"lane":"{}","pending":{},"active":{},"max_concurrency":{},"handler_mode":{}}})",
                       name, code::session_lane_name(lane.lane), lane.pending, lane.active,
                       lane.max_concurrency, json::to_string(lane.handler_mode));
  }
  // Plain text, not a format string: the two braces close "lanes" and the outer object.
  out += "}}";
  return out;
}

PyObject* queue_stats(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  auto stats = run_blocking(s->queue_stats());
  if (!stats) return nullptr;
  // The hand-built text is read back into a dict.
  return loads_checked(stats_text(*stats), false);
}

PyObject* dead_letters(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  auto letters = run_blocking(s->dead_letters());
  // The dead letters are serialized and read back as a list of dicts.
  if (!letters) return nullptr;
  return loads_checked(json::to_string(*letters), true);
}

// JSON has no NaN or infinity: those are written as the integer 0.
json::Value finite_or_zero(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(0); }

// Builds {"counters", "gauges", "histograms"} from a snapshot, with every double passed through
// finite_or_zero.
json::Value metrics_value(const code::MetricsSnapshot& snapshot) {
  json::Value::Object counters, gauges, histograms;
  // Counters are copied as they are.
  for (const auto& [name, v] : snapshot.counters) counters.emplace(name, v);
  for (const auto& [name, v] : snapshot.gauges) gauges.emplace(name, finite_or_zero(v));
  for (const auto& [name, h] : snapshot.histograms) {
    // A histogram with count 0 reports 0 for min and max, whatever they hold.
    const bool empty = h.count == 0;
    histograms.emplace(name, json::Value::object({{"count", h.count},
                                                  {"sum", finite_or_zero(h.sum)},
                                                  {"min", empty ? json::Value(0) : finite_or_zero(h.min)},
                                                  {"max", empty ? json::Value(0) : finite_or_zero(h.max)},
                                                  {"mean", finite_or_zero(h.mean)},
                                                  {"p50", finite_or_zero(h.p50)},
                                                  {"p90", finite_or_zero(h.p90)},
                                                  {"p95", finite_or_zero(h.p95)},
                                                  {"p99", finite_or_zero(h.p99)}}));
  }
  return json::Value::object({{"counters", json::Value(std::move(counters))},
                              {"gauges", json::Value(std::move(gauges))},
                              {"histograms", json::Value(std::move(histograms))}});
}

PyObject* queue_metrics(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  auto snapshot = run_blocking(s->queue_metrics());
  if (!snapshot) return nullptr;
  // No snapshot returns None. Per the docstring, that is the case without a queue or without
  // metrics enabled.
  if (!*snapshot) Py_RETURN_NONE;
  Ref json_module = import_json();
  if (!json_module) return nullptr;
  // The result goes back without a container check.
  return py_json_loads(json_module.get(), json::to_string(metrics_value(**snapshot)));
}

rt::Task<Result<code::CommandOutcome, rt::RecvError>> receive(code::CommandReceiver rx) {
  // Wraps the receiver's await in a task so run_blocking can drive it.
  co_return co_await rx.recv();
}

// Whether every slot of the lane is busy, i.e. active >= max_concurrency.
rt::Task<bool> lane_full(code::SessionHandle s, code::SessionLane lane) {
  const code::SessionQueueStats stats = co_await s->queue_stats();
  for (const auto& [name, l] : stats.lanes) {
    // E.g. max_concurrency 2 and 2 active gives true.
    if (l.lane == lane) co_return l.active >= l.max_concurrency;
  }
  // A lane missing from the stats counts as not full, so nothing is refused.
  co_return false;
}

// A callable that submits into its own lane while every slot of it is taken, its own among
// them, would wait on itself: refused (RuntimeError, true). `what` names the method, `name` the
// lane as given.
bool refuse_nested_submit(const code::SessionHandle& s, code::SessionLane lane,
                          std::string_view name, std::string_view what) {
  // Checked only when this thread runs a callable of the same session and the same lane. Other
  // lanes and other sessions always pass.
  if (!t_lane_call || t_lane_call->session != s.get() || t_lane_call->lane != lane) return false;
  // E.g. a callable running in "execute" with max_concurrency 1 submits to "execute": active 1 >=
  // 1, so the submit is refused.
  std::optional<bool> full = run_blocking(lane_full(s, lane));
  // A bridge failure also refuses, with its error already set.
  if (!full) return true;
  if (!*full) return false;
  raise(PyExc_RuntimeError,
        fmt::format("{} failed: lane '{}' is full and this callable holds one of its slots; the "
                    "command would wait for its own caller",
                    what, name));
  return true;
}

constexpr const char* kSubmitNames[] = {"lane", "callable"};
constexpr ParamSpec kSubmit{"Session.submit()", kSubmitNames, 2, 2};

// Runs one Python callable in a lane, waits for it, and returns its value as a Python object.
PyObject* submit(Instance<V>& self, const Args& a) {
  std::string lane_name;
  if (!a.read(0, lane_name)) return nullptr;
  std::optional<code::SessionLane> lane = parse_lane(lane_name);
  if (!lane) return nullptr;
  code::SessionHandle s = self.value.session;
  // The self-wait check runs before the command is built, so a refused submit queues nothing.
  if (refuse_nested_submit(s, *lane, lane_name, "submit")) return nullptr;
  // The callable is borrowed into a new Ref and isn't checked. A non-callable fails when it runs
  // and surfaces as "command failed".
  auto command = std::make_unique<PyCallableCommand>(Ref::borrow(a[1]), LaneCall{s.get(), *lane});
  // Submitting gives a receiver, or an error such as the session having no queue.
  auto submitted = run_blocking(s->submit(*lane, std::move(command)));
  if (!submitted) return nullptr;
  if (!*submitted) {
    return raise(PyExc_RuntimeError, "submit failed: " + submitted->error().message());
  }
  // A receiver dropped without a value is its own RuntimeError.
  auto got = run_blocking(receive(std::move(**submitted)));
  if (!got) return nullptr;
  if (!*got) {
    return raise(PyExc_RuntimeError,
                 "receiver dropped: " + std::string(rt::to_string(got->error())));
  }
  // The command's own failure is the innermost layer.
  if (!**got) return raise(PyExc_RuntimeError, "command failed: " + (*got)->error().message());
  Ref json_module = import_json();
  if (!json_module) return nullptr;
  // The JSON value comes back as a Python object.
  return json_value_to_py(json_module.get(), ***got);
}

constexpr const char* kSubmitBatchNames[] = {"lane", "callables"};
constexpr ParamSpec kSubmitBatch{"Session.submit_batch()", kSubmitBatchNames, 2, 2};

bool read_callables(PyObject* o, std::vector<Ref>& out) {
  // A str or a non-sequence is refused with TypeError naming `callables`.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_SetString(PyExc_TypeError, PyUnicode_Check(o)
                                         ? "Can't extract `str` to `Vec`"
                                         : ("expected a sequence, got " + type_name_of(o)).c_str());
    name_type_error("callables");
    return false;
  }
  // A negative size means Python raised, and that error stands.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t k = 0; k < n; ++k) {
    // Each item is taken as a new reference, kept in `out` in order.
    Ref item = Ref::steal(PySequence_GetItem(o, k));
    if (!item) return false;
    out.push_back(std::move(item));
  }
  return true;
}

PyObject* submit_batch(Instance<V>& self, const Args& a) {
  std::string lane_name;
  if (!a.read(0, lane_name)) return nullptr;
  std::vector<Ref> callables;
  // The callables are read before the lane is parsed, so a bad sequence is reported before a bad
  // lane name.
  if (!read_callables(a[1], callables)) return nullptr;
  std::optional<code::SessionLane> lane = parse_lane(lane_name);
  if (!lane) return nullptr;
  code::SessionHandle s = self.value.session;
  // An empty batch skips the self-wait check, since it takes no slots.
  if (!callables.empty() && refuse_nested_submit(s, *lane, lane_name, "submit_batch")) {
    return nullptr;
  }
  std::vector<std::unique_ptr<code::SessionCommand>> commands;
  commands.reserve(callables.size());
  for (Ref& c : callables) {
    // Each callable gets its own command, all marked with the same session and lane.
    commands.push_back(std::make_unique<PyCallableCommand>(std::move(c), LaneCall{s.get(), *lane}));
  }
  auto submitted = run_blocking(s->submit_batch(*lane, std::move(commands)));
  if (!submitted) return nullptr;
  if (!*submitted) {
    return raise(PyExc_RuntimeError, "submit_batch failed: " + submitted->error().message());
  }
  // Collects the results in submit order. Any failure is raised as RuntimeError with the
  // collector's text.
  auto values = run_blocking(code::collect_command_results(std::move(**submitted)));
  if (!values) return nullptr;
  if (!*values) return raise(PyExc_RuntimeError, values->error());
  Ref json_module = import_json();
  if (!json_module) return nullptr;
  // The values come back as a Python list.
  return json_values_to_py(**values, json_module.get());
}

// The table session_spec appends to the Session class.
std::vector<PyMethodDef> session_more_methods() {
  return {
      fastcall_def("tool", &method<V, Access::shared, kTool, &tool>,
                   "tool($self, name, args)\n--\n\nExecute a tool by name, bypassing the LLM."),
      fastcall_def("read_file", &method<V, Access::shared, kReadFile, &read_file>,
                   "read_file($self, path)\n--\n\nRead a file from the workspace."),
      fastcall_def("bash", &method<V, Access::shared, kBash, &bash>,
                   "bash($self, command)\n--\n\nExecute a bash command in the workspace."),
      fastcall_def("glob", &method<V, Access::shared, kGlob, &glob>,
                   "glob($self, pattern)\n--\n\nSearch for files matching a glob pattern."),
      fastcall_def("grep", &method<V, Access::shared, kGrep, &grep>,
                   "grep($self, pattern)\n--\n\nSearch file contents with a regex pattern."),
      fastcall_def("run_team", &method<V, Access::shared, kRunTeam, &run_team>,
                   "run_team($self, goal, lead_agent=\"general\", worker_agent=\"general\", reviewer_agent=\"general\", max_steps=None)\n--\n\n"
                   "Run a goal through the built-in `run_team` tool.\n\n"
                   "Spawns a Lead -> Worker -> Reviewer team as child subagents: the Lead\n"
                   "decomposes `goal` into tasks, Workers execute them concurrently, and the\n"
                   "Reviewer approves or rejects each result (rejected tasks are retried).\n"
                   "A typed convenience wrapper over `session.tool(\"run_team\", {...})`; all\n"
                   "agent-type arguments default to \"general\".\n\n"
                   "Returns a ToolResult whose `output` field contains the formatted team run\n"
                   "summary."),
      noargs_def("save", &method_noargs<V, Access::shared, &save>,
                 "save($self)\n--\n\nSave the session to the configured store.\n\n"
                 "Returns None if no store is configured (no-op)."),
      noargs_def("tool_names", &method_noargs<V, Access::shared, &tool_names>,
                 "tool_names($self)\n--\n\n"
                 "Return the names of all tools currently available in this session.\n\n"
                 "The list reflects the live state: MCP tools appear after add_mcp_server()\n"
                 "and disappear after remove_mcp_server()."),
      fastcall_def("register_agent_dir",
                   &method<V, Access::shared, kRegisterAgentDir, &register_agent_dir>,
                   "register_agent_dir($self, path)\n--\n\n"
                   "Dynamically register agents from a directory with the live session.\n\n"
                   "Scans the directory for agent definition files (*.yaml, *.yml, *.md) and\n"
                   "adds each to the shared agent registry used by the `task` tool. New agents\n"
                   "can be called immediately, without restarting the session.\n\n"
                   "Args:\n"
                   "    path: Directory to scan\n\n"
                   "Returns the number of agents loaded from the directory."),
      fastcall_def("add_mcp_server", &method<V, Access::shared, kAddMcp, &add_mcp_server>,
                   "add_mcp_server($self, name, transport=\"stdio\", command=None, args=None, url=None, headers=None, env=None, timeout_ms=None)\n--\n\n"
                   "Add an MCP server to this live session.\n\n"
                   "Connects the server and registers all its tools immediately, named\n"
                   "mcp__<server>__<tool>.\n\n"
                   "Args:\n"
                   "    name: Server name\n"
                   "    transport: \"stdio\" (default), \"http\" or \"streamable-http\"\n"
                   "    command, args: The program to start (stdio only)\n"
                   "    url, headers: The endpoint and its request headers (HTTP transports)\n"
                   "    env: Environment variables added for a stdio server\n"
                   "    timeout_ms: Tool call timeout (default 60 s)\n\n"
                   "Returns the number of tools registered; raises RuntimeError when the server\n"
                   "fails to connect."),
      fastcall_def("remove_mcp_server", &method<V, Access::shared, kRemoveMcp, &remove_mcp_server>,
                   "remove_mcp_server($self, name)\n--\n\nRemove an MCP server from this session.\n\n"
                   "Disconnects the server and unregisters all its tools; a no-op if the server\n"
                   "was never added."),
      noargs_def("mcp_status", &method_noargs<V, Access::shared, &mcp_status>,
                 "mcp_status($self)\n--\n\n"
                 "Return the connection status of all MCP servers for this session.\n\n"
                 "A dict of server name to {\"connected\": bool, \"tool_count\": int, \"error\": str | None}."),
      fastcall_def("register_hook", &method<V, Access::shared, kRegister, &register_hook>,
                   "register_hook($self, hook_id, event_type, matcher=None, config=None, handler=None)\n--\n\n"
                   "Register a hook for lifecycle event interception.\n\n"
                   "Hooks registered on a session propagate automatically to all sub-agents\n"
                   "spawned by the `task` tool, grandchildren included, so security hooks apply\n"
                   "across the agent tree.\n\n"
                   "Args:\n"
                   "    hook_id: Unique hook identifier\n"
                   "    event_type: One of pre_tool_use, post_tool_use, generate_start,\n"
                   "        generate_end, session_start, session_end, skill_load, skill_unload,\n"
                   "        pre_prompt, post_response, on_error\n"
                   "    matcher: Optional dict with tool, path_pattern, command_pattern,\n"
                   "        session_id, skill\n"
                   "    config: Optional dict with priority, timeout_ms, async_execution, max_retries\n"
                   "    handler: Optional callable taking the event dict and returning a dict or\n"
                   "        None: {\"action\": \"block\", \"reason\": ...} cancels the operation,\n"
                   "        \"skip\" skips the remaining hooks, None or \"continue\" lets execution\n"
                   "        proceed."),
      fastcall_def("unregister_hook", &method<V, Access::shared, kUnregister, &unregister_hook>,
                   "unregister_hook($self, hook_id)\n--\n\nUnregister a hook by ID.\n\n"
                   "Returns True if the hook was found and removed, False otherwise."),
      noargs_def("hook_count", &method_noargs<V, Access::shared, &hook_count>,
                 "hook_count($self)\n--\n\nGet the number of registered hooks."),
      fastcall_def("remember_success", &method<V, Access::shared, kRememberSuccess, &remember_success>,
                   "remember_success($self, task, tools, result)\n--\n\nRemember a successful task execution."),
      fastcall_def("remember_failure", &method<V, Access::shared, kRememberFailure, &remember_failure>,
                   "remember_failure($self, task, error, tools)\n--\n\nRemember a failed task execution."),
      fastcall_def("recall_similar", &method<V, Access::shared, kRecallSimilar, &recall_similar>,
                   "recall_similar($self, query, limit=5)\n--\n\nRecall memories similar to a query."),
      fastcall_def("recall_by_tags", &method<V, Access::shared, kRecallByTags, &recall_by_tags>,
                   "recall_by_tags($self, tags, limit=10)\n--\n\nRecall memories by tags."),
      fastcall_def("memory_recent", &method<V, Access::shared, kMemoryRecent, &memory_recent>,
                   "memory_recent($self, limit=10)\n--\n\nGet recent memory items."),
      noargs_def("memory_stats", &method_noargs<V, Access::shared, &memory_stats>,
                 "memory_stats($self)\n--\n\nGet memory statistics."),
      noargs_def("get_working", &method_noargs<V, Access::shared, &get_working>,
                 "get_working($self)\n--\n\nGet current working memory items."),
      noargs_def("clear_working", &method_noargs<V, Access::shared, &clear_working>,
                 "clear_working($self)\n--\n\nClear working memory."),
      noargs_def("get_short_term", &method_noargs<V, Access::shared, &get_short_term>,
                 "get_short_term($self)\n--\n\nGet current short-term memory items."),
      noargs_def("clear_short_term", &method_noargs<V, Access::shared, &clear_short_term>,
                 "clear_short_term($self)\n--\n\nClear short-term memory for this session."),
      noargs_def("has_queue", &method_noargs<V, Access::shared, &has_queue>,
                 "has_queue($self)\n--\n\nCheck if this session has a lane queue configured."),
      fastcall_def("set_lane_handler", &method<V, Access::shared, kSetLaneHandler, &set_lane_handler>,
                   "set_lane_handler($self, lane, mode=\"internal\", timeout_ms=60000)\n--\n\n"
                   "Configure a lane's handler mode.\n\n"
                   "Args:\n"
                   "    lane: Literal[\"control\", \"query\", \"execute\", \"generate\"]\n"
                   "    mode: Literal[\"internal\", \"external\", \"hybrid\"]\n"
                   "    timeout_ms: Timeout for external processing in milliseconds (default 60000)."),
      fastcall_def("complete_external_task",
                   &method<V, Access::shared, kComplete, &complete_external_task>,
                   "complete_external_task($self, task_id, success=True, result=None, error=None)\n--\n\n"
                   "Complete an external task by ID.\n\n"
                   "Args:\n"
                   "    task_id: The task ID from pending_external_tasks()\n"
                   "    success: Whether the task succeeded\n"
                   "    result: The task's result, any JSON-serializable value (None gives {})\n"
                   "    error: The error message when the task failed\n\n"
                   "Returns:\n"
                   "    True if the task was found and completed, False if not found."),
      noargs_def("pending_external_tasks", &method_noargs<V, Access::shared, &pending_external_tasks>,
                 "pending_external_tasks($self)\n--\n\nGet pending external tasks."),
      noargs_def("queue_stats", &method_noargs<V, Access::shared, &queue_stats>,
                 "queue_stats($self)\n--\n\nGet queue statistics."),
      noargs_def("dead_letters", &method_noargs<V, Access::shared, &dead_letters>,
                 "dead_letters($self)\n--\n\nGet dead letters from the queue's DLQ.\n\n"
                 "Returns:\n"
                 "    A list of dicts with command_id, command_type, lane_id, error, attempts and\n"
                 "    failed_at."),
      noargs_def("queue_metrics", &method_noargs<V, Access::shared, &queue_metrics>,
                 "queue_metrics($self)\n--\n\nGet a detailed metrics snapshot from the queue.\n\n"
                 "Returns None when metrics are not enabled (no queue, or enable_metrics not set\n"
                 "in SessionQueueConfig)."),
      fastcall_def("submit", &method<V, Access::shared, kSubmit, &submit>,
                   "submit($self, lane, callable)\n--\n\n\n"
                   "Args:\n"
                   "    lane: Literal[\"control\", \"query\", \"execute\", \"generate\"]\n"
                   "    callable: A callable taking no arguments and returning a JSON-serializable value\n\n"
                   "Returns:\n"
                   "    The result of the callable as a Python object (dict, list, str, etc.)\n\n"
                   "Raises:\n"
                   "    RuntimeError: If no queue is configured or the command fails"),
      fastcall_def("submit_batch", &method<V, Access::shared, kSubmitBatch, &submit_batch>,
                   "submit_batch($self, lane, callables)\n--\n\n"
                   "Submit a batch of Python callables to the session's lane queue.\n\n"
                   "More efficient than calling `submit()` in a loop."),
  };
}

// Read-only computed properties added to the Session class.
std::vector<PyGetSetDef> session_properties() {
  return {
      computed<V, &session_id>("session_id", "Return the session ID."),
      computed<V, &workspace>("workspace", "Return the workspace path."),
      computed<V, &init_warning>(
          "init_warning",
          "Return any deferred init warning (e.g. memory store failed to initialize)."),
      computed<V, &has_memory>("has_memory", "Check if memory is configured for this session."),
  };
}

// The tp_repr slot, routed through the same shared-access entry as the methods.
PyObject* session_repr(PyObject* self) { return unary<V, Access::shared, &repr>(self); }

}  // namespace ovrin::py
