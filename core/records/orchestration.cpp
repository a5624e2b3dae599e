/*
 * Holds the out-of-line members of the orchestrator records: the default workspace, the config
 * built from a type and a prompt, the activity test and debug text of a sub-agent state, and the
 * sub-agent id of an orchestrator event. The debug text comes from a visitor with one overload per
 * state: states without data give their bare name, the others a braced form with their fields. A
 * state added to the variant needs an overload here, or the visit will not compile.
 */
#include "core/records/orchestration.hpp"

#include <utility>

#include "platform/text/quote.hpp"

namespace ovrin::code {

std::string default_workspace() { return "."; }

// Every other field keeps its default, so the workspace is "." and the optional limits are absent.
SubAgentConfig SubAgentConfig::make(std::string agent_type, std::string prompt) {
  SubAgentConfig c;
  c.agent_type = std::move(agent_type);
  c.prompt = std::move(prompt);
  return c;
}

// Completed, Cancelled and Error are the finished states.
bool SubAgentState::is_active() const {
  return std::holds_alternative<state::Initializing>(*this) ||
         std::holds_alternative<state::Running>(*this) ||
         std::holds_alternative<state::Paused>(*this);
}

namespace {

struct DebugText {
  std::string operator()(const state::Initializing&) const { return "Initializing"; }
  std::string operator()(const state::Running&) const { return "Running"; }
  std::string operator()(const state::Paused&) const { return "Paused"; }
  std::string operator()(const state::Cancelled&) const { return "Cancelled"; }
  std::string operator()(const state::Completed& c) const {
    std::string out = "Completed { success: ";
    out += c.success ? "true" : "false";
    out += ", output: ";
    ovrin::text::append_debug_quoted(out, c.output);
    out += " }";
    return out;
  }
  std::string operator()(const state::Error& e) const {
    std::string out = "Error { message: ";
    ovrin::text::append_debug_quoted(out, e.message);
    out += " }";
    return out;
  }
};

}  // namespace

std::string SubAgentState::debug_text() const {
  // The visit is given the std::variant base, not the derived struct.
  return std::visit(DebugText{}, static_cast<const variant&>(*this));
}

const std::string& OrchestratorEvent::id() const {
  // Every event alternative has an `id` string, so one generic lambda serves all; the reference
  // stays valid only while the event lives.
  return std::visit([](const auto& v) -> const std::string& { return v.id; },
                    static_cast<const variant&>(*this));
}

}  // namespace ovrin::code
