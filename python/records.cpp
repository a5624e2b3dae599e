/*
 * Defines the Python classes for the four result records. Each spec builder starts from
 * value_class, adds read-only field properties and wires repr (and for two records str) through
 * unary with shared access, so these slots only read the value. The repr functions shorten long
 * text with cut_text so a repr stays short, while str returns the whole text. Each py_class
 * accessor keeps a function-local ClassCell built from its spec function on first use.
 */
#include "python/records.hpp"

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::py {

// Text at or under the limit is returned whole. Longer text is truncated and then gets "...", so
// the result can exceed max_bytes by three: a 100-byte ASCII text with a limit of 80 becomes 80
// bytes plus "...", 83 in all.
std::string cut_text(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(text::truncate_to_bytes(s, max_bytes));
  out += "...";
  return out;
}

namespace {

PyObject* agent_result_repr(Instance<AgentResultValue>& self) {
  const AgentResultValue& v = self.value;
  // The text is cut to 80 bytes before quoting. Of the three token counts, only the total is
  // shown.
  std::string s = "AgentResult(text=" + text::debug_quoted(cut_text(v.text, 80)) +
                  ", tool_calls=" + std::to_string(v.tool_calls_count) +
                  ", tokens=" + std::to_string(v.total_tokens) + ")";
  return to_py(s);
}
// str is the uncut text, so print(result) shows the full answer, unlike repr.
PyObject* agent_result_str(Instance<AgentResultValue>& self) { return to_py(self.value.text); }

// The name goes between literal single quotes rather than through debug_quoted as the text fields
// do.
PyObject* tool_result_repr(Instance<ToolResultValue>& self) {
  return to_py("ToolResult(name='" + self.value.name +
               "', exit_code=" + std::to_string(self.value.exit_code) + ")");
}

PyObject* btw_result_repr(Instance<BtwResultValue>& self) {
  const BtwResultValue& v = self.value;
  // The question is quoted in full; only the answer is cut, at 60 bytes.
  return to_py("BtwResult(question=" + text::debug_quoted(v.question) +
               ", answer=" + text::debug_quoted(cut_text(v.answer, 60)) +
               ", tokens=" + std::to_string(v.total_tokens) + ")");
}
PyObject* btw_result_str(Instance<BtwResultValue>& self) { return to_py(self.value.answer); }

PyObject* skill_info_repr(Instance<SkillInfoValue>& self) {
  const SkillInfoValue& v = self.value;
  return to_py("SkillInfo(name='" + v.name + "', kind='" + v.kind + "', description='" +
               cut_text(v.description, 60) + "')");
}

ClassSpec agent_result_spec() {
  using V = AgentResultValue;
  // No new_fn is set in any of these specs, so Python gets no constructor; the values are filled
  // on the C++ side.
  ClassSpec s = value_class<V>("builtins.AgentResult", "Result of a non-streaming agent execution.");
  // These properties come from field, not settable_field, and pass nullptr as their doc, so they
  // have no docstring, unlike the other records.
  s.properties = {field<V, &V::text>("text", nullptr),
                  field<V, &V::tool_calls_count>("tool_calls_count", nullptr),
                  field<V, &V::prompt_tokens>("prompt_tokens", nullptr),
                  field<V, &V::completion_tokens>("completion_tokens", nullptr),
                  field<V, &V::total_tokens>("total_tokens", nullptr)};
  // PyType_Slot stores every slot as void*, hence the casts; the unary wrapper adapts the typed
  // function to the slot's signature.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &agent_result_repr>)},
             {Py_tp_str, reinterpret_cast<void*>(&unary<V, Access::shared, &agent_result_str>)}};
  return s;
}

ClassSpec tool_result_spec() {
  using V = ToolResultValue;
  ClassSpec s = value_class<V>("builtins.ToolResult", "Result of a direct tool execution (no LLM).");
  s.properties = {field<V, &V::name>("name", "Name of the tool that ran."),
                  field<V, &V::output>("output", "What the tool returned."),
                  field<V, &V::exit_code>("exit_code", "0 on success, else the tool's failure code.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &tool_result_repr>)}};
  return s;
}

ClassSpec btw_result_spec() {
  using V = BtwResultValue;
  ClassSpec s = value_class<V>(
      "builtins.BtwResult",
      "Result of a `/btw` ephemeral side question.\n\n"
      "The answer is never added to the conversation history.");
  s.properties = {field<V, &V::question>("question", "The question asked."),
                  field<V, &V::answer>("answer", "The model's answer."),
                  field<V, &V::prompt_tokens>("prompt_tokens", "Prompt tokens of the side call."),
                  field<V, &V::completion_tokens>("completion_tokens",
                                                  "Completion tokens of the side call."),
                  field<V, &V::total_tokens>("total_tokens", "Prompt plus completion tokens.")};
  // As with AgentResult, repr is bounded while str returns the full answer.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &btw_result_repr>)},
             {Py_tp_str, reinterpret_cast<void*>(&unary<V, Access::shared, &btw_result_str>)}};
  return s;
}

ClassSpec skill_info_spec() {
  using V = SkillInfoValue;
  ClassSpec s = value_class<V>("builtins.SkillInfo", "Metadata about a built-in skill.");
  // The description is cut to 60 bytes in repr but is returned whole by this property.
  s.properties = {field<V, &V::name>("name", "Name the Skill tool takes as skill_name."),
                  field<V, &V::description>("description", "What the skill is for."),
                  field<V, &V::kind>("kind", "Kind of skill: instruction, persona or tool.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &skill_info_repr>)}};
  return s;
}

}  // namespace

// The function-local static is created on the first call and the same cell is returned afterwards.
ClassCell& AgentResultValue::py_class() {
  static ClassCell cell(&agent_result_spec);
  return cell;
}
ClassCell& ToolResultValue::py_class() {
  static ClassCell cell(&tool_result_spec);
  return cell;
}
ClassCell& BtwResultValue::py_class() {
  static ClassCell cell(&btw_result_spec);
  return cell;
}
ClassCell& SkillInfoValue::py_class() {
  static ClassCell cell(&skill_info_spec);
  return cell;
}

}  // namespace ovrin::py
