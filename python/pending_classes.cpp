/*
 * Builds the registry entries for classes that are not implemented yet. Each accessor keeps a
 * function-local static ClassCell, created on its first call from a lambda that returns a
 * placeholder spec with the class's qualified name, signature text and doc. A spec that has a
 * signature also gets a constructor that raises NotImplementedError naming the class. A spec
 * without a signature gets no constructor at all.
 */
#include "python/pending_classes.hpp"

namespace ovrin::py::pending {
namespace {

// Until its class file exists, a class with a constructor refuses to build instances.
PyObject* not_available(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The message drops the "builtins." prefix by skipping sizeof minus its terminator, which is 9
    // characters: "builtins.Team" becomes "Team". This relies on every name passed to placeholder
    // starting with that prefix, and each name here does.
    return raise(PyExc_NotImplementedError,
                 std::string(type->tp_name + sizeof("builtins.") - 1) + " is not available in this build yet");
  });
}

ClassSpec placeholder(const char* qualified_name, const char* signature, const char* doc) {
  ClassSpec s;
  s.qualified_name = qualified_name;
  s.signature = signature;
  s.doc = doc;
  // Only specs given a signature get the refusing constructor. TeamTask, Orchestrator, the
  // SubAgent entries and the other null-signature entries leave new_fn unset.
  if (signature) s.new_fn = &not_available;
  return s;
}

}  // namespace

ClassCell& team_config() {
  // These defaults only appear in the displayed signature text; placeholder stores no values, and
  // any call still ends in not_available.
  static ClassCell cell([] { return placeholder("builtins.TeamConfig", "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)", "Team configuration."); });
  return cell;
}

ClassCell& team_task() {
  static ClassCell cell([] { return placeholder("builtins.TeamTask", nullptr, "A task on the team board (read-only snapshot)."); });
  return cell;
}

ClassCell& team_run_result() {
  static ClassCell cell([] { return placeholder("builtins.TeamRunResult", nullptr, "Result returned by `TeamRunner.run_until_done()`."); });
  return cell;
}

ClassCell& team_task_board() {
  static ClassCell cell([] { return placeholder("builtins.TeamTaskBoard", nullptr, "Shared task board for team coordination."); });
  return cell;
}

ClassCell& team() {
  static ClassCell cell([] { return placeholder("builtins.Team", "(name, config=None)", "Multi-agent team coordinator."); });
  return cell;
}

ClassCell& team_runner() {
  static ClassCell cell([] { return placeholder("builtins.TeamRunner", "(team)", "Binds an agent team to real `Session` executors and runs the workflow."); });
  return cell;
}

ClassCell& orchestrator() {
  static ClassCell cell([] { return placeholder("builtins.Orchestrator", nullptr, "Agent Orchestrator for main-sub agent coordination."); });
  return cell;
}

ClassCell& subagent_handle() {
  static ClassCell cell([] { return placeholder("builtins.SubAgentHandle", nullptr, "SubAgent handle for control and monitoring."); });
  return cell;
}

ClassCell& subagent_event_stream() {
  static ClassCell cell([] { return placeholder("builtins.SubAgentEventStream", nullptr, "SubAgent event stream for monitoring sub-agent events."); });
  return cell;
}

ClassCell& subagent_info() {
  static ClassCell cell([] { return placeholder("builtins.SubAgentInfo", nullptr, "SubAgent information with metadata and current activity."); });
  return cell;
}

ClassCell& subagent_activity() {
  static ClassCell cell([] { return placeholder("builtins.SubAgentActivity", nullptr, "SubAgent activity type."); });
  return cell;
}

}  // namespace ovrin::py::pending
