/*
 * Turns a core AgentEvent into the flat AgentEventValue that Python reads, and builds the two
 * Python classes around it. from_core visits the event's variant with Projector, which sets the
 * type string and moves the matching payload fields into the value. Variants whose meaning lies
 * only in their kind become "unknown". The AgentEvent class exposes the value's fields as
 * properties with a short repr. EventType is a class of string constants with no instances. Each
 * class is built lazily, once, through a static ClassCell.
 */
#include "python/agent_event.hpp"

#include <utility>

#include "platform/text/quote.hpp"

namespace ovrin::py {
namespace {

namespace ev = code::agent_events;

// Holds a reference to the value being filled. Each overload sets event_type and fills only the
// fields of its own variant, so every other optional stays empty.
struct Projector {
  AgentEventValue& out;

  void operator()(ev::AgentStart& e) {
    out.event_type = "start";
    out.prompt = std::move(e.prompt);
  }
  void operator()(ev::TurnStart& e) {
    out.event_type = "turn_start";
    out.turn = e.turn;
  }
  void operator()(ev::TextDelta& e) {
    out.event_type = "text_delta";
    out.text = std::move(e.text);
  }
  void operator()(ev::ToolStart& e) {
    out.event_type = "tool_start";
    out.tool_id = std::move(e.id);
    out.tool_name = std::move(e.name);
  }
  void operator()(ev::ToolInputDelta& e) {
    out.event_type = "tool_input_delta";
    out.text = std::move(e.delta);
  }
  void operator()(ev::ToolEnd& e) {
    out.event_type = "tool_end";
    out.tool_id = std::move(e.id);
    out.tool_name = std::move(e.name);
    out.tool_output = std::move(e.output);
    out.exit_code = e.exit_code;
  }
  void operator()(ev::ToolOutputDelta& e) {
    out.event_type = "tool_output_delta";
    out.tool_id = std::move(e.id);
    out.tool_name = std::move(e.name);
    out.text = std::move(e.delta);
  }
  void operator()(ev::TurnEnd& e) {
    out.event_type = "turn_end";
    out.turn = e.turn;
    out.total_tokens = e.usage.total_tokens;
  }
  // AgentEnd and Error are the only variants that set last, marking the end of a run.
  void operator()(ev::AgentEnd& e) {
    out.event_type = "end";
    out.text = std::move(e.text);
    out.total_tokens = e.usage.total_tokens;
    out.last = true;
  }
  void operator()(ev::Error& e) {
    out.event_type = "error";
    out.error = std::move(e.message);
    out.last = true;
  }
  // Subagent events reuse the generic fields: the task id goes into tool_id, the session id into
  // text, the agent into tool_name and the description into prompt.
  void operator()(ev::SubagentStart& e) {
    out.event_type = "subagent_start";
    out.tool_id = std::move(e.task_id);
    out.text = std::move(e.session_id);
    out.tool_name = std::move(e.agent);
    out.prompt = std::move(e.description);
  }
  void operator()(ev::SubagentProgress& e) {
    out.event_type = "subagent_progress";
    out.tool_id = std::move(e.task_id);
    // Copies rather than moves, because both strings are joined into one. For example, session
    // "s1" with status "running" gives "s1: running".
    out.text = e.session_id + ": " + e.status;
  }
  void operator()(ev::SubagentEnd& e) {
    out.event_type = "subagent_end";
    out.tool_id = std::move(e.task_id);
    out.text = std::move(e.session_id);
    out.tool_name = std::move(e.agent);
    out.tool_output = std::move(e.output);
    // Success maps to exit code 0 and failure to 1.
    out.exit_code = e.success ? 0 : 1;
  }
  void operator()(ev::BtwAnswer& e) {
    out.event_type = "btw_answer";
    out.question = std::move(e.question);
    out.answer = std::move(e.answer);
    out.total_tokens = e.usage.total_tokens;
  }
  // The other variants are told apart by their kind only, which Python does not see.
  void operator()(ev::ConfirmationRequired&) { unknown(); }
  void operator()(ev::ConfirmationReceived&) { unknown(); }
  void operator()(ev::ConfirmationTimeout&) { unknown(); }
  void operator()(ev::ExternalTaskPending&) { unknown(); }
  void operator()(ev::ExternalTaskCompleted&) { unknown(); }
  void operator()(ev::PermissionDenied&) { unknown(); }
  void operator()(ev::ContextResolving&) { unknown(); }
  void operator()(ev::ContextResolved&) { unknown(); }
  void operator()(ev::CommandDeadLettered&) { unknown(); }
  void operator()(ev::CommandRetry&) { unknown(); }
  void operator()(ev::QueueAlert&) { unknown(); }
  void operator()(ev::TaskUpdated&) { unknown(); }
  void operator()(ev::MemoryStored&) { unknown(); }
  void operator()(ev::MemoryRecalled&) { unknown(); }
  void operator()(ev::MemoriesSearched&) { unknown(); }
  void operator()(ev::MemoryCleared&) { unknown(); }
  void operator()(ev::PlanningStart&) { unknown(); }
  void operator()(ev::PlanningEnd&) { unknown(); }
  void operator()(ev::StepStart&) { unknown(); }
  void operator()(ev::StepEnd&) { unknown(); }
  void operator()(ev::GoalExtracted&) { unknown(); }
  void operator()(ev::GoalProgress&) { unknown(); }
  void operator()(ev::GoalAchieved&) { unknown(); }
  void operator()(ev::ContextCompacted&) { unknown(); }
  void operator()(ev::PersistenceFailed&) { unknown(); }

  void unknown() { out.event_type = "unknown"; }
};

// Chooses a short form by type. An end event shows its tokens, or 0 when the count is absent;
// text_delta shows its text through debug_quoted; tool_start shows the tool name; any other type
// shows only the type. An end event with 1200 tokens prints AgentEvent(type='end', tokens=1200).
PyObject* agent_event_repr(Instance<AgentEventValue>& self) {
  const AgentEventValue& v = self.value;
  std::string s;
  if (v.event_type == "end") {
    s = "AgentEvent(type='end', tokens=" + std::to_string(v.total_tokens.value_or(0)) + ")";
  } else if (v.event_type == "text_delta") {
    s = "AgentEvent(type='text_delta', text=" + text::debug_quoted(v.text.value_or("")) + ")";
  } else if (v.event_type == "tool_start") {
    s = "AgentEvent(type='tool_start', tool='" + v.tool_name.value_or("") + "')";
  } else {
    s = "AgentEvent(type='" + std::string(v.event_type.view()) + "')";
  }
  return to_py(s);
}

ClassSpec agent_event_spec() {
  using V = AgentEventValue;
  ClassSpec s = value_class<V>("builtins.AgentEvent",
                               "A single event from the agent's streaming output.");
  s.properties = {
      field<V, &V::event_type>("event_type", nullptr),
      field<V, &V::text>("text", nullptr),
      field<V, &V::tool_name>("tool_name", nullptr),
      field<V, &V::tool_id>("tool_id", nullptr),
      field<V, &V::tool_output>("tool_output", nullptr),
      field<V, &V::exit_code>("exit_code", nullptr),
      field<V, &V::turn>("turn", nullptr),
      field<V, &V::prompt>("prompt", nullptr),
      field<V, &V::error>("error", nullptr),
      field<V, &V::total_tokens>("total_tokens", nullptr),
      field<V, &V::question>("question", "For btw_answer event: the original question"),
      field<V, &V::answer>("answer", "For btw_answer event: the LLM's answer"),
  };
  // repr only reads the value, so it runs with shared access.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &agent_event_repr>)}};
  return s;
}

constexpr const char* kEventTypeDoc =
    "The string values of `AgentEvent.event_type`. Compare with these constants instead of raw\n"
    "strings to avoid typos and to get completion in editors.\n\n"
    "Example::\n\n"
    "    from ovrin_code import EventType\n\n"
    "    for event in session.stream(\"Refactor this module\"):\n"
    "        if event.event_type == EventType.TEXT_DELTA:\n"
    "            print(event.text, end=\"\")\n"
    "        elif event.event_type == EventType.END:\n"
    "            print(\"Done. Tokens:\", event.total_tokens)\n";

ClassSpec event_type_spec() {
  ClassSpec s;
  s.qualified_name = "builtins.EventType";
  s.doc = kEventTypeDoc;
  // Each pair is an attribute name and the event_type string it stands for.
  static constexpr std::pair<const char*, const char*> kConstants[] = {
      {"START", "start"},
      {"TURN_START", "turn_start"},
      {"TEXT_DELTA", "text_delta"},
      {"TOOL_START", "tool_start"},
      {"TOOL_END", "tool_end"},
      {"TOOL_OUTPUT_DELTA", "tool_output_delta"},
      {"TURN_END", "turn_end"},
      {"END", "end"},
      {"ERROR", "error"},
      {"CONFIRMATION_REQUIRED", "confirmation_required"},
      {"CONFIRMATION_RECEIVED", "confirmation_received"},
      {"CONFIRMATION_TIMEOUT", "confirmation_timeout"},
      {"EXTERNAL_TASK_PENDING", "external_task_pending"},
      {"EXTERNAL_TASK_COMPLETED", "external_task_completed"},
      {"PERMISSION_DENIED", "permission_denied"},
  };
  for (const auto& [name, value] : kConstants) {
    const char* v = value;
    // Each attribute is a factory that makes a new Python str when it runs. Capturing the pointer
    // is enough because the strings are literals with static storage.
    s.class_attrs.push_back({name, [v] { return to_py(v); }});
  }
  return s;
}

}  // namespace

// Takes the event by value so the projector can move its strings out. The cast to the variant base
// lets std::visit see the alternatives. Every alternative needs an overload in Projector, or the
// visit does not compile.
AgentEventValue AgentEventValue::from_core(code::AgentEvent event) {
  AgentEventValue out;
  std::visit(Projector{out}, static_cast<code::AgentEvent::variant&>(event));
  return out;
}

// The class is built from its spec the first time it is asked for, and then reused.
ClassCell& AgentEventValue::py_class() {
  static ClassCell cell(&agent_event_spec);
  return cell;
}

ClassCell& event_type_class() {
  static ClassCell cell(&event_type_spec);
  return cell;
}

}  // namespace ovrin::py
