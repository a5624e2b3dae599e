/*
 * Turns core records (scheduled tasks, commands, a command context and external tasks) into Python
 * dicts and lists of dicts for the module's getters. dict_of and list_of do the building. dict_of
 * takes over each converted value as a new reference. On the first failure the whole result is
 * null, and every reference made so far is still released.
 */
#include "python/kit/record_dicts.hpp"

#include <string>
#include <utility>

#include "platform/json/writer.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"
#include "python/kit/to_py.hpp"

namespace ovrin::py {
namespace {

// Gives a lane its name for Python. A value outside the four listed cases also reads as "Control".
const char* lane_variant(code::SessionLane lane) {
  switch (lane) {
    case code::SessionLane::Control: return "Control";
    case code::SessionLane::Query: return "Query";
    case code::SessionLane::Execute: return "Execute";
    case code::SessionLane::Generate: return "Generate";
  }
  return "Control";
}

// Builds one dict from (key, new reference) pairs in order; a null value fails the whole dict.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  // If PyDict_New fails, the loop below still runs, so each item's reference is taken over and
  // dropped instead of leaking.
  Ref dict = Ref::steal(PyDict_New());
  bool ok = static_cast<bool>(dict);
  for (const auto& [key, raw] : items) {
    // Every value is stolen, even after an earlier failure, because the caller gives up all its
    // references when it builds the list.
    Ref value = Ref::steal(raw);
    // After the first failure no more keys are set; the remaining values are only released.
    // PyDict_SetItemString adds its own reference, so the Ref drops the local one.
    if (ok && (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0)) ok = false;
  }
  if (!ok) return ensure_error();
  return dict.release();
}

// Builds a list the size of `items`, one object per item from `one`. PyList_SET_ITEM takes over
// each reference, so on a failed item the Ref frees the list and the items already placed in it.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& one) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* d = one(items[i]);
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

}  // namespace

PyObject* scheduled_tasks_to_py(const std::vector<code::ScheduledTaskInfo>& tasks) {
  return list_of(tasks, [](const code::ScheduledTaskInfo& t) {
    return dict_of({{"id", to_py(t.id)},
                    {"prompt", to_py(t.prompt)},
                    {"interval_secs", to_py(t.interval_secs)},
                    {"recurring", to_py(t.recurring)},
                    {"fire_count", to_py(t.fire_count)},
                    {"next_fire_in_secs", to_py(t.next_fire_in_secs)}});
  });
}

PyObject* commands_to_py(const std::vector<code::CommandInfo>& commands) {
  return list_of(commands, [](const code::CommandInfo& c) {
    // An absent usage becomes None, so every command dict has the same three keys.
    PyObject* usage = c.usage ? to_py(*c.usage) : Py_NewRef(Py_None);
    return dict_of({{"name", to_py(c.name)}, {"description", to_py(c.description)}, {"usage", usage}});
  });
}

PyObject* command_context_to_py(const code::CommandContext& c) {
  return dict_of({{"session_id", to_py(c.session_id)},
                  {"workspace", to_py(c.workspace)},
                  {"model", to_py(c.model)},
                  {"history_len", to_py(c.history_len)},
                  {"total_tokens", to_py(c.total_tokens)},
                  {"total_cost", to_py(c.total_cost)},
                  {"tool_names", to_py(c.tool_names)}});
}

PyObject* external_tasks_to_py(const std::vector<code::ExternalTask>& tasks) {
  return list_of(tasks, [](const code::ExternalTask& t) {
    return dict_of({{"task_id", to_py(t.task_id)},
                    {"command_type", to_py(t.command_type)},
                    {"payload", to_py(json::to_string(t.payload))},
                    {"lane", to_py(lane_variant(t.lane))}});
  });
}

}  // namespace ovrin::py
