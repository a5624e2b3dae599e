/*
 * Builds the protocol's messages and their text: the agent's handshake identity, request and
 * notification envelopes tagged "2.0", the timestamp form of events, reading a reply, and a debug
 * text for decisions. Writing and reading go through the json codec, driven by each type's
 * json_record.
 */
#include "vesk/messages.hpp"

#include <utility>

#include "platform/base/overloaded.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/text/quote.hpp"
#include "platform/time/rfc3339.hpp"

namespace ovrin::vesk {
namespace {

constexpr std::string_view kJsonRpc = "2.0";

// Absent values print as None and present ones as Some(...), with strings quoted and escaped.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? "Some(" + text::debug_quoted(*v) + ")" : "None";
}

std::string optional_value(const std::optional<json::Value>& v) {
  return v ? "Some(" + json::to_string(*v) + ")" : "None";
}

// The map is copied into a JSON object so it prints as compact JSON; an empty map prints as
// Some({}).
std::string optional_metadata(const std::optional<DecisionMetadata>& m) {
  if (!m) return "None";
  json::Value::Object o;
  for (const auto& [k, v] : *m) o.emplace(k, v);
  return "Some(" + json::to_string(json::Value(std::move(o))) + ")";
}

}  // namespace

AgentInfo AgentInfo::ovrin() {
  return {std::string(kVeskFramework),
          std::string(kVeskAgentVersion),
          {"pre_action", "post_action", "pre_prompt", "query", "batch"}};
}

HandshakeRequest HandshakeRequest::make(std::string session_id, std::string agent_id) {
  return {std::string(kVeskProtocolVersion), AgentInfo::ovrin(), std::move(session_id),
          std::move(agent_id)};
}

std::string_view event_type_name(VeskEventType type) {
  return json_enum(VeskEventType{}).name_of(type);
}

// The switch covers every enumerator, so the final return is reached only for a value outside
// them.
bool awaits_decision(VeskEventType type) {
  switch (type) {
    case VeskEventType::Handshake:
    case VeskEventType::PreAction:
    case VeskEventType::PrePrompt:
    case VeskEventType::Query:
      return true;
    case VeskEventType::PostAction:
    case VeskEventType::PostResponse:
    case VeskEventType::SessionStart:
    case VeskEventType::SessionEnd:
    case VeskEventType::Error:
    case VeskEventType::Heartbeat:
      return false;
  }
  return false;
}

// A trailing 'Z' is swapped for "+00:00"; a text without one just gets "+00:00" appended. The
// empty check keeps pop_back off an empty string.
std::string event_timestamp(time::UtcTime t) {
  std::string s = time::format_rfc3339(t);
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  s += "+00:00";
  return s;
}

VeskRequest VeskRequest::make(std::string method, json::Value params) {
  // Each request gets a fresh random version-4 UUID as its id, which replies are matched by.
  return {std::string(kJsonRpc), uuid_v4(), std::move(method), std::move(params)};
}

VeskNotification VeskNotification::make(std::string method, json::Value params) {
  return {std::string(kJsonRpc), std::move(method), std::move(params)};
}

Result<std::string, json::Error> write_envelope(const VeskRequest& request) {
  return json::try_to_string(request);
}

Result<std::string, json::Error> write_envelope(const VeskNotification& notification) {
  return json::try_to_string(notification);
}

Result<VeskResponse, json::Error> read_response(std::string_view text) {
  return json::from_str<VeskResponse>(text);
}

// Each alternative prints its fields in a fixed order: strings quoted, JSON values compact, and
// retry_after_ms as its full unsigned number.
std::string decision_debug_text(const Decision& d) {
  return std::visit(
      Overloaded{
          [](const AllowDecision& a) {
            return "Allow { modified_payload: " + optional_value(a.modified_payload) +
                   ", metadata: " + optional_metadata(a.metadata) + " }";
          },
          [](const BlockDecision& b) {
            return "Block { reason: " + text::debug_quoted(b.reason) +
                   ", metadata: " + optional_metadata(b.metadata) + " }";
          },
          [](const ModifyDecision& m) {
            return "Modify { modified_payload: " + json::to_string(m.modified_payload) +
                   ", metadata: " + optional_metadata(m.metadata) + " }";
          },
          [](const DeferDecision& f) {
            return "Defer { retry_after_ms: " + std::to_string(f.retry_after_ms) +
                   ", reason: " + optional_text(f.reason) + " }";
          },
          [](const EscalateDecision& e) {
            return "Escalate { reason: " + text::debug_quoted(e.reason) +
                   ", escalation_target: " + optional_text(e.escalation_target) + " }";
          },
      },
      static_cast<const Decision::variant&>(d));
}

}  // namespace ovrin::vesk
