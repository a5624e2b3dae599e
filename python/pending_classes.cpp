#include "python/pending_classes.hpp"

namespace ovrin::py::pending {
namespace {

// Until its class file exists, a class with a constructor refuses to build instances.
PyObject* not_available(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return raise(PyExc_NotImplementedError,
                 std::string(type->tp_name + sizeof("builtins.") - 1) + " is not available in this build yet");
  });
}

ClassSpec placeholder(const char* qualified_name, const char* signature, const char* doc) {
  ClassSpec s;
  s.qualified_name = qualified_name;
  s.signature = signature;
  s.doc = doc;
  if (signature) s.new_fn = &not_available;
  return s;
}

}  // namespace

ClassCell& agent() {
  static ClassCell cell([] { return placeholder("builtins.Agent", nullptr, "AI coding agent."); });
  return cell;
}

ClassCell& session() {
  static ClassCell cell([] { return placeholder("builtins.Session", nullptr, "Workspace-bound session."); });
  return cell;
}

ClassCell& file_memory_store() {
  static ClassCell cell([] { return placeholder("builtins.FileMemoryStore", "(dir)", "File-backed long-term memory store."); });
  return cell;
}

ClassCell& file_session_store() {
  static ClassCell cell([] { return placeholder("builtins.FileSessionStore", "(dir)", "File-backed session store — persists sessions to disk for later resumption."); });
  return cell;
}

ClassCell& memory_session_store() {
  static ClassCell cell([] { return placeholder("builtins.MemorySessionStore", "()", "In-memory (non-persistent) session store."); });
  return cell;
}

ClassCell& default_security_provider() {
  static ClassCell cell([] { return placeholder("builtins.DefaultSecurityProvider", "()", "Default security provider: input taint tracking + output sanitisation."); });
  return cell;
}

ClassCell& default_parser_ocr_config() {
  static ClassCell cell([] { return placeholder("builtins.DefaultParserOcrConfig", "()", ""); });
  return cell;
}

ClassCell& default_parser_config() {
  static ClassCell cell([] { return placeholder("builtins.DefaultParserConfig", "()", ""); });
  return cell;
}

ClassCell& document_parser_registry() {
  static ClassCell cell([] { return placeholder("builtins.DocumentParserRegistry", "(default_parser_config=None, empty=False)", "Document parser registry for document-aware tools."); });
  return cell;
}

ClassCell& skill_plugin() {
  static ClassCell cell([] { return placeholder("builtins.SkillPlugin", "(name, skills=None)", "Skill-only plugin — injects custom skills into the session's skill registry\nwithout registering any tools."); });
  return cell;
}

ClassCell& stdio_transport() {
  static ClassCell cell([] { return placeholder("builtins.StdioTransport", "(program, args)", "Stdio transport for VESK (Vesk Protocol)."); });
  return cell;
}

ClassCell& http_transport() {
  static ClassCell cell([] { return placeholder("builtins.HttpTransport", "(url, auth_token=None)", "HTTP transport for VESK (Vesk Protocol)."); });
  return cell;
}

ClassCell& websocket_transport() {
  static ClassCell cell([] { return placeholder("builtins.WebSocketTransport", "(url, auth_token=None)", "WebSocket transport for VESK (Vesk Protocol)."); });
  return cell;
}

ClassCell& unix_socket_transport() {
  static ClassCell cell([] { return placeholder("builtins.UnixSocketTransport", "(path)", "Unix socket transport for VESK (Vesk Protocol)."); });
  return cell;
}

ClassCell& session_options() {
  static ClassCell cell([] { return placeholder("builtins.SessionOptions", "()", "Per-session configuration options."); });
  return cell;
}

ClassCell& session_queue_config() {
  static ClassCell cell([] { return placeholder("builtins.SessionQueueConfig", "()", "Configuration for the session lane queue."); });
  return cell;
}

ClassCell& team_config() {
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

ClassCell& subagent_config() {
  static ClassCell cell([] { return placeholder("builtins.SubAgentConfig", "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)", "SubAgent configuration for orchestrator."); });
  return cell;
}

ClassCell& agent_slot() {
  static ClassCell cell([] { return placeholder("builtins.AgentSlot", "(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)", "Unified agent slot — used for both standalone subagents and team members."); });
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
