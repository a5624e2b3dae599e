/*
 * Registers the module's Python classes and its one function, builtin_skills. kClasses pairs each
 * exported name with an accessor for its class cell. register_classes walks that table in order
 * and creates each type through its cell. It then adds the type with add_named, which also appends
 * the name to the module's __all__, so __all__ keeps the table's order. The function is added
 * last, bound to the module. Registration stops at the first failure, with a Python exception set.
 */
#include "python/class_table.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/skills/builtin.hpp"
#include "python/agent.hpp"
#include "python/agent_event.hpp"
#include "python/event_stream.hpp"
#include "python/orchestrator.hpp"
#include "python/records.hpp"
#include "python/search_config.hpp"
#include "python/session.hpp"
#include "python/session_options.hpp"
#include "python/subagent.hpp"
#include "python/subagent_config.hpp"
#include "python/team.hpp"
#include "python/value_classes.hpp"

namespace ovrin::py {
namespace {

using CellFn = ClassCell& (*)();

// Turns each value type's static py_class into a plain function pointer, so that one table can
// hold them all. EventType has no value type, so its entry points at event_type_class directly.
template <class V>
ClassCell& cell_of() {
  return V::py_class();
}

constexpr std::pair<const char*, CellFn> kClasses[] = {
    {"Agent", &cell_of<AgentValue>},
    {"Session", &cell_of<SessionValue>},
    {"AgentResult", &cell_of<AgentResultValue>},
    {"AgentEvent", &cell_of<AgentEventValue>},
    {"ToolResult", &cell_of<ToolResultValue>},
    {"BtwResult", &cell_of<BtwResultValue>},
    {"EventStream", &cell_of<EventStreamValue>},
    {"SkillInfo", &cell_of<SkillInfoValue>},
    {"FileMemoryStore", &cell_of<FileMemoryStoreValue>},
    {"FileSessionStore", &cell_of<FileSessionStoreValue>},
    {"MemorySessionStore", &cell_of<MemorySessionStoreValue>},
    {"DefaultSecurityProvider", &cell_of<DefaultSecurityProviderValue>},
    {"DefaultParserOcrConfig", &cell_of<DefaultParserOcrConfigValue>},
    {"DefaultParserConfig", &cell_of<DefaultParserConfigValue>},
    {"DocumentParserRegistry", &cell_of<DocumentParserRegistryValue>},
    {"SkillPlugin", &cell_of<SkillPluginValue>},
    {"StdioTransport", &cell_of<StdioTransportValue>},
    {"HttpTransport", &cell_of<HttpTransportValue>},
    {"WebSocketTransport", &cell_of<WebSocketTransportValue>},
    {"UnixSocketTransport", &cell_of<UnixSocketTransportValue>},
    {"SessionOptions", &cell_of<SessionOptionsValue>},
    {"SessionQueueConfig", &cell_of<SessionQueueConfigValue>},
    {"SearchConfig", &cell_of<SearchConfigValue>},
    {"SearchEngineConfig", &cell_of<SearchEngineValue>},
    {"SearchHealthConfig", &cell_of<SearchHealthValue>},
    {"EventType", &event_type_class},
    {"TeamConfig", &cell_of<TeamConfigValue>},
    {"TeamTask", &cell_of<TeamTaskValue>},
    {"TeamRunResult", &cell_of<TeamRunResultValue>},
    {"TeamTaskBoard", &cell_of<TeamTaskBoardValue>},
    {"Team", &cell_of<TeamValue>},
    {"TeamRunner", &cell_of<TeamRunnerValue>},
    {"Orchestrator", &cell_of<OrchestratorValue>},
    {"SubAgentConfig", &cell_of<SubAgentConfigValue>},
    {"AgentSlot", &cell_of<AgentSlotValue>},
    {"SubAgentHandle", &cell_of<SubAgentHandleValue>},
    {"SubAgentEventStream", &cell_of<SubAgentEventStreamValue>},
    {"SubAgentInfo", &cell_of<SubAgentInfoValue>},
    {"SubAgentActivity", &cell_of<SubAgentActivityValue>},
};
// Ties the table's length to 39: adding or removing a class must also change this count.
static_assert(std::size(kClasses) == 39);

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
bool add_named(PyObject* module, PyObject* name, PyObject* value) {
  Ref all;
  PyObject* found = PyObject_GetAttrString(module, "__all__");
  // A missing __all__ is not an error. The AttributeError is cleared and an empty list is
  // installed. Any other lookup error is passed on.
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else {
    all = Ref::steal(found);
  }
  if (!PyList_Check(all.get())) {
    raise(PyExc_TypeError, "`__all__` must be a list");
    return false;
  }
  // The append error is replaced by the module's own fault.
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    set_fault("could not add a name to __all__");
    return false;
  }
  // The name is appended before the attribute is set. If setting fails, __all__ already lists the
  // name.
  return PyObject_SetAttr(module, name, value) == 0;
}

// Projects the built-in skills of the core into SkillInfo objects, parsed anew at every call.
PyObject* builtin_skills(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    // Collects the values first, so the list can be created at its final size.
    std::vector<SkillInfoValue> values;
    for (const auto& skill : code::skills::builtin::builtin_skills()) {
      values.push_back({skill->name, skill->description,
                        std::string(code::skill_kind_name(skill->kind))});
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) {
      PyErr_Clear();
      set_fault("could not allocate the list of built-in skills");
      return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* info = make_instance<SkillInfoValue>(std::move(values[i]));
      // On failure the partly filled list is dropped. Python's list deallocation skips the
      // still-NULL slots.
      if (!info) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), info);  // steals `info`
    }
    // Hands the owned reference to the caller.
    return list.release();
  });
}

// The docstring's first line, followed by "--" and a blank line, is the form Python reads as the
// function's text signature.
PyMethodDef g_builtin_skills_def = {
    "builtin_skills", &builtin_skills, METH_NOARGS,
    "builtin_skills()\n--\n\n"
    "Return a list of built-in skills compiled into the library.\n\n"
    "Each entry is a SkillInfo with `name`, `description` and `kind`."};

}  // namespace

bool register_classes(PyObject* module) {
  for (const auto& [name, cell] : kClasses) {
    // Building the type through its cell happens on first use. A null type stops registration.
    PyTypeObject* type = cell().type();
    if (!type) return false;
    Ref py_name = Ref::steal(PyUnicode_FromString(name));
    if (!py_name) return false;
    if (!add_named(module, py_name.get(), reinterpret_cast<PyObject*>(type))) return false;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The module name becomes the function's __module__.
  Ref fn = Ref::steal(PyCFunction_NewEx(&g_builtin_skills_def, module, module_name.get()));
  if (!fn) return false;
  // Reads the name back from the function object, so that __all__ and the attribute use the same
  // str the function reports.
  Ref fn_name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!fn_name) return false;
  if (!PyUnicode_Check(fn_name.get())) {
    raise(PyExc_TypeError, "__name__ must be a str");
    return false;
  }
  return add_named(module, fn_name.get(), fn.get());
}

}  // namespace ovrin::py
