/*
 * Builds the Python Session class. Each method reads its arguments, copies the shared session
 * handle and runs the core coroutine through the blocking bridge. It then turns the result into a
 * Python value, or raises with the core error's text. History and attachments come in as Python
 * lists and dicts and are converted through the core's readers. Results go back as value-class
 * instances or as json.loads output. The method table also takes in the lists from
 * session_more_methods and session_command_methods. The object's two handler maps take part in
 * garbage collection through traverse and clear.
 */
#include "python/session.hpp"

#include "platform/json/codec.hpp"
#include "python/event_stream.hpp"
#include "python/kit/attachments.hpp"
#include "python/kit/bridge.hpp"
#include "python/kit/json_bridge.hpp"
#include "python/records.hpp"
#include "python/session_commands.hpp"
#include "python/session_methods.hpp"

namespace ovrin::py {
namespace {

using code::CodeError;
using code::Message;

// The history argument: None (or omitted) means none; otherwise a list, through json.dumps and
// the core's message reader.
bool read_history(PyObject* o, std::optional<std::vector<Message>>& out) {
  // Cleared first, so on None and on every failure the result is "no history" and no value from an
  // earlier call survives.
  out.reset();
  // A null pointer is the omitted optional argument. Both it and None mean no history, and neither
  // is an error.
  if (!o || o == Py_None) return true;
  // Only a real list is accepted. A tuple or any other sequence gets TypeError here, before any
  // JSON work.
  if (!PyList_Check(o)) {
    raise(PyExc_TypeError, std::string("expected list, got ") + Py_TYPE(o)->tp_name);
    name_type_error("history");
    return false;
  }
  // The list crosses as JSON text: json.dumps in Python, then the core's Message reader. An empty
  // optional means dumps raised, and that Python error stands.
  std::optional<std::string> text = py_json_dumps(o);
  if (!text) return false;
  // A list that dumps fine but doesn't match the message record fails here and becomes TypeError
  // carrying the reader's error text.
  auto messages = json::from_str<std::vector<Message>>(*text);
  if (!messages) {
    raise(PyExc_TypeError, "Invalid history format: " + messages.error().to_string());
    return false;
  }
  out = std::move(*messages);
  return true;
}

// The attachments argument: any sequence but a str, of dicts.
std::optional<std::vector<code::Attachment>> read_attachments(PyObject* o) {
  // A str is itself a sequence of one-character strs, so it is refused by name before the generic
  // sequence check, which would accept it.
  if (PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "expected a sequence of dict, got a single str");
    name_type_error("attachments");
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError, std::string("expected a sequence of dict, got ") + Py_TYPE(o)->tp_name);
    name_type_error("attachments");
    return std::nullopt;
  }
  // Copied into a new list so items can be read by index whatever sequence type came in. The list
  // keeps them alive while their borrowed pointers sit in `dicts`.
  Ref items = Ref::steal(PySequence_List(o));
  if (!items) return std::nullopt;
  std::vector<PyObject*> dicts;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Every item is checked before any is converted, and the first non-dict is named by index,
    // e.g. "sequence item 2: expected dict, got str".
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError, "sequence item " + std::to_string(i) + ": expected dict, got " + Py_TYPE(item)->tp_name);
      name_type_error("attachments");
      return std::nullopt;
    }
    dicts.push_back(item);
  }
  // On failure the conversion's Python error stands and nothing is returned.
  auto read = attachments_from_py(dicts);
  if (!read) return std::nullopt;
  std::vector<code::Attachment> out;
  // Each attachment is moved into the core record field by field, keeping the input order.
  for (auto& a : *read) out.push_back({std::move(a.data), std::move(a.media_type)});
  return out;
}

// Flattens the core result into the Python AgentResult: the text, the tool call count and the
// three usage token counts taken out of the nested usage record.
PyObject* agent_result(const code::AgentResult& r) {
  AgentResultValue v;
  v.text = r.text;
  v.tool_calls_count = r.tool_calls_count;
  v.prompt_tokens = r.usage.prompt_tokens;
  v.completion_tokens = r.usage.completion_tokens;
  v.total_tokens = r.usage.total_tokens;
  return make_instance(std::move(v));
}

// --- send / stream

constexpr const char* kSendNames[] = {"prompt", "history"};
constexpr ParamSpec kSend{"Session.send()", kSendNames, 2, 1};
constexpr ParamSpec kStream{"Session.stream()", kSendNames, 2, 1};

// Reads the prompt and then the optional history, blocks until the whole run is done, and returns
// an AgentResult.
PyObject* send(Instance<SessionValue>& self, const Args& a) {
  std::string prompt;
  std::optional<std::vector<Message>> history;
  if (!a.read(0, prompt) || !read_history(a[1], history)) return nullptr;
  // The handle is copied, so this call holds the core session for the whole blocking run.
  code::SessionHandle s = self.value.session;
  // run_blocking gives an empty optional when the bridge itself failed with a Python error already
  // set. Otherwise it gives the core's Result.
  auto r = run_blocking(s->send(std::move(prompt), std::move(history)));
  if (!r) return nullptr;
  // A core error becomes a Python exception whose message starts with this prefix.
  if (!*r) return raise_core("Agent execution failed: ", *r);
  return agent_result(**r);
}

// The run goes on in its own task whether the events are read or not.
PyObject* start_stream(std::optional<Result<code::SessionStream, CodeError>> r) {
  // Same three cases as in send: bridge failure, core failure, or a started stream.
  if (!r) return nullptr;
  if (!*r) return raise_core("Failed to start stream: ", *r);
  code::SessionStream started = std::move(**r);
  { rt::JoinHandle<void> dropped = std::move(started.done); }
  return make_event_stream(std::move(started.events));
}

// Same argument reading as send, but returns an event iterator as soon as the run has started.
PyObject* stream(Instance<SessionValue>& self, const Args& a) {
  std::string prompt;
  std::optional<std::vector<Message>> history;
  if (!a.read(0, prompt) || !read_history(a[1], history)) return nullptr;
  code::SessionHandle s = self.value.session;
  return start_stream(run_blocking(s->stream(std::move(prompt), std::move(history))));
}

constexpr const char* kAttachNames[] = {"prompt", "attachments", "history"};
constexpr ParamSpec kSendAttach{"Session.send_with_attachments()", kAttachNames, 3, 2};
constexpr ParamSpec kStreamAttach{"Session.stream_with_attachments()", kAttachNames, 3, 2};

// Prompt, attachments (converted before the history), history.
bool read_attach_args(const Args& a, std::string& prompt,
                      std::vector<code::Attachment>& attachments,
                      std::optional<std::vector<Message>>& history) {
  // Arguments are read in order and the first failure stops the rest. A bad prompt is reported
  // before a bad attachment list, and attachments before history.
  if (!a.read(0, prompt)) return false;
  auto read = read_attachments(a[1]);
  if (!read) return false;
  attachments = std::move(*read);
  return read_history(a[2], history);
}

PyObject* send_with_attachments(Instance<SessionValue>& self, const Args& a) {
  std::string prompt;
  std::vector<code::Attachment> attachments;
  std::optional<std::vector<Message>> history;
  if (!read_attach_args(a, prompt, attachments, history)) return nullptr;
  code::SessionHandle s = self.value.session;
  auto r = run_blocking(
      s->send_with_attachments(std::move(prompt), std::move(attachments), std::move(history)));
  if (!r) return nullptr;
  if (!*r) return raise_core("Agent execution failed: ", *r);
  return agent_result(**r);
}

// A coroutine that keeps the session handle and all three arguments by value in its frame for the
// whole await of stream_with_attachments.
rt::Task<Result<code::SessionStream, CodeError>> stream_attached(
    code::SessionHandle s, std::string prompt, std::vector<code::Attachment> attachments,
    std::optional<std::vector<Message>> history) {
  co_return co_await s->stream_with_attachments(std::move(prompt), std::move(attachments),
                                                std::move(history));
}

PyObject* stream_with_attachments(Instance<SessionValue>& self, const Args& a) {
  std::string prompt;
  std::vector<code::Attachment> attachments;
  std::optional<std::vector<Message>> history;
  if (!read_attach_args(a, prompt, attachments, history)) return nullptr;
  // The session handle is copied into the coroutine above, so the running stream holds the
  // session.
  return start_stream(run_blocking(stream_attached(self.value.session, std::move(prompt),
                                                   std::move(attachments), std::move(history))));
}

// --- btw / history / cancel

constexpr const char* kBtwNames[] = {"question"};
constexpr ParamSpec kBtw{"Session.btw()", kBtwNames, 1, 1};

// Asks a side question and returns a BtwResult with the question, the answer and the flattened
// token usage.
PyObject* btw(Instance<SessionValue>& self, const Args& a) {
  std::string question;
  if (!a.read(0, question)) return nullptr;
  code::SessionHandle s = self.value.session;
  auto r = run_blocking(s->btw(std::move(question)));
  if (!r) return nullptr;
  if (!*r) return raise_core("btw query failed: ", *r);
  BtwResultValue v;
  v.question = (*r)->question;
  v.answer = (*r)->answer;
  v.prompt_tokens = (*r)->usage.prompt_tokens;
  v.completion_tokens = (*r)->usage.completion_tokens;
  v.total_tokens = (*r)->usage.total_tokens;
  return make_instance(std::move(v));
}

// History goes out the reverse way it comes in: the core serializes it to JSON text, and
// json.loads builds the list of dicts.
PyObject* history(Instance<SessionValue>& self) {
  auto text = json::try_to_string(self.value.session->history());
  // A history the core cannot serialize raises RuntimeError with the serializer's message.
  if (!text) return raise(PyExc_RuntimeError, "Failed to serialize history: " + text.error().message);
  Ref json_module = import_json();
  if (!json_module) return nullptr;
  Ref list = Ref::steal(py_json_loads(json_module.get(), *text));
  if (!list) return nullptr;
  // The text must decode to a list. Anything else raises RuntimeError naming the type it got.
  if (!PyList_Check(list.get())) {
    return raise(PyExc_RuntimeError, std::string("Unexpected serialization result: ") +
                                         "expected list, got " + Py_TYPE(list.get())->tp_name);
  }
  // release hands the new reference to the caller, so the Ref no longer drops it.
  return list.release();
}

PyObject* cancel(Instance<SessionValue>& self) {
  code::SessionHandle s = self.value.session;
  // The core returns a bool; per the docstring, True means an operation was in progress and was
  // cancelled.
  auto r = run_blocking(s->cancel());
  if (!r) return nullptr;
  return to_py(*r);
}

// Each docstring starts with "name($self, ...)\n--\n\n", the form Python reads a text signature
// from.
ClassSpec session_spec() {
  using V = SessionValue;
  ClassSpec s = value_class<V>("builtins.Session",
                               "Workspace-bound session.\n\n"
                               "All LLM and tool operations happen within a session.");
  // Every method takes shared access, so cancel can run from one thread while another is blocked
  // in send.
  s.methods = {
      fastcall_def("send", &method<V, Access::shared, kSend, &send>,
                   "send($self, prompt, history=None)\n--\n\n"
                   "Send a prompt and wait for the complete response.\n\n"
                   "Args:\n"
                   "    prompt: The prompt to send\n"
                   "    history: Optional conversation history as a list of dicts\n"
                   "        ([{\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"...\"}]}])"),
      fastcall_def("stream", &method<V, Access::shared, kStream, &stream>,
                   "stream($self, prompt, history=None)\n--\n\n"
                   "Send a prompt and get a streaming iterator of events.\n\n"
                   "Args:\n"
                   "    prompt: The prompt to send\n"
                   "    history: Optional conversation history (same format as send)"),
      fastcall_def("send_with_attachments",
                   &method<V, Access::shared, kSendAttach, &send_with_attachments>,
                   "send_with_attachments($self, prompt, attachments, history=None)\n--\n\n"
                   "Send a prompt with image attachments and wait for the complete response.\n\n"
                   "Args:\n"
                   "    prompt: The prompt to send\n"
                   "    attachments: List of dicts {\"data\": bytes, \"media_type\": str}\n"
                   "    history: Optional conversation history"),
      fastcall_def("stream_with_attachments",
                   &method<V, Access::shared, kStreamAttach, &stream_with_attachments>,
                   "stream_with_attachments($self, prompt, attachments, history=None)\n--\n\n"
                   "Stream a prompt with image attachments.\n\n"
                   "Args:\n"
                   "    prompt: The prompt to send\n"
                   "    attachments: List of dicts {\"data\": bytes, \"media_type\": str}\n"
                   "    history: Optional conversation history"),
      fastcall_def("btw", &method<V, Access::shared, kBtw, &btw>,
                   "btw($self, question)\n--\n\n"
                   "Ask an ephemeral side question without affecting conversation history.\n\n"
                   "Args:\n"
                   "    question: The question to ask\n\n"
                   "Returns:\n"
                   "    BtwResult with the question, the answer and the token usage"),
      noargs_def("history", &method_noargs<V, Access::shared, &history>,
                 "history($self)\n--\n\n"
                 "Return the session's conversation history as a list of dicts.\n\n"
                 "Each dict has the form {\"role\": str, \"content\": [{\"type\": \"text\", \"text\": str}, ...]}."),
      noargs_def("cancel", &method_noargs<V, Access::shared, &cancel>,
                 "cancel($self)\n--\n\n"
                 "Cancel the current ongoing operation (send/stream).\n\n"
                 "If an operation is in progress, this triggers cancellation of the LLM streaming\n"
                 "and tool execution; the operation ends as soon as possible. Returns True if an\n"
                 "operation was cancelled, False if none was in progress."),
  };
  // The tool, MCP, hook, memory, queue, command and scheduling methods are appended to this table,
  // so a single class carries them all.
  for (PyMethodDef& m : session_more_methods()) s.methods.push_back(m);
  for (PyMethodDef& m : session_command_methods()) s.methods.push_back(m);
  // Read-only properties: session_id, workspace, init_warning and has_memory.
  s.properties = session_properties();
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&session_repr)});
  return s;
}

}  // namespace

// Visits the Python handler in each entry of both maps, so the collector can find cycles that run
// through a handler back to this object.
int SessionValue::traverse(visitproc visit, void* arg) const {
  for (const auto& [id, handler] : hook_handlers) Py_VISIT(handler.get());
  for (const auto& [name, handler] : command_handlers) Py_VISIT(handler.get());
  return 0;
}

void SessionValue::clear() {
  // Taken out first: dropping a handler may run code that registers or removes hooks here.
  std::map<std::string, SharedRef, std::less<>> gone;
  // swap empties the member map before any handler is dropped. Code that runs during a drop then
  // sees a consistent empty table, and the loop never walks a map being changed under it.
  gone.swap(hook_handlers);
  // Clearing a SharedRef releases the Python handler. The core's PyHookHandler shares the same
  // SharedRef, so after this it finds nothing to lend.
  for (auto& [id, handler] : gone) handler.clear();
  std::map<std::string, SharedRef, std::less<>> commands;
  // Same take-out-first order for the slash-command handlers.
  commands.swap(command_handlers);
  for (auto& [name, handler] : commands) handler.clear();
}

ClassCell& SessionValue::py_class() {
  // A function-local static: the class is built from session_spec on first use, and the same cell
  // is returned on every later call.
  static ClassCell cell(&session_spec);
  return cell;
}

PyObject* make_session(code::SessionHandle session) {
  // A new object starts with empty hook and command handler maps.
  return make_instance(SessionValue{std::move(session), {}, {}});
}

}  // namespace ovrin::py
