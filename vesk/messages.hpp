// The harness protocol's messages (JSON-RPC 2.0): the envelopes the agent writes and the reply it
// reads, the handshake records, events, the harness's decision, and the token counts reported
// after a model reply. Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/saturate.hpp"
#include "platform/json/codec_record.hpp"
#include "platform/json/error.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::vesk {

inline constexpr std::string_view kVeskProtocolVersion = "2.0";
inline constexpr std::string_view kVeskFramework = "ovrin-vesk";
inline constexpr std::string_view kVeskAgentVersion = "2.0.2";

// Free members the harness attaches to a decision; unordered.
using DecisionMetadata = std::map<std::string, json::Value>;

// The variants of Decision, tagged by "decision":
//   Decision::Allow    AllowDecision    "allow"    {modified_payload?, metadata?}
//   Decision::Block    BlockDecision    "block"    {reason, metadata?}
//   Decision::Modify   ModifyDecision   "modify"   {modified_payload, metadata?}
//   Decision::Defer    DeferDecision    "defer"    {retry_after_ms, reason?}
//   Decision::Escalate EscalateDecision "escalate" {reason, escalation_target?}
struct AllowDecision {
  std::optional<json::Value> modified_payload;  // null means absent here
  std::optional<DecisionMetadata> metadata;

  bool operator==(const AllowDecision&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AllowDecision>("Allow",
                                 field("modified_payload", &AllowDecision::modified_payload),
                                 field("metadata", &AllowDecision::metadata));
  }
};

struct BlockDecision {
  std::string reason;
  std::optional<DecisionMetadata> metadata;

  bool operator==(const BlockDecision&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<BlockDecision>("Block", field("reason", &BlockDecision::reason),
                                 field("metadata", &BlockDecision::metadata));
  }
};

struct ModifyDecision {
  json::Value modified_payload;  // required; a null payload is kept as null
  std::optional<DecisionMetadata> metadata;

  bool operator==(const ModifyDecision&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ModifyDecision>("Modify",
                                  field("modified_payload", &ModifyDecision::modified_payload),
                                  field("metadata", &ModifyDecision::metadata));
  }
};

struct DeferDecision {
  uint64_t retry_after_ms = 0;
  std::optional<std::string> reason;

  bool operator==(const DeferDecision&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<DeferDecision>("Defer", field("retry_after_ms", &DeferDecision::retry_after_ms),
                                 field("reason", &DeferDecision::reason));
  }
};

struct EscalateDecision {
  std::string reason;
  std::optional<std::string> escalation_target;

  bool operator==(const EscalateDecision&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<EscalateDecision>(
        "Escalate", field("reason", &EscalateDecision::reason),
        field("escalation_target", &EscalateDecision::escalation_target));
  }
};

// Read from the `result` of the harness's reply with json::from_value<Decision>.
struct Decision
    : std::variant<AllowDecision, BlockDecision, ModifyDecision, DeferDecision, EscalateDecision> {
  using variant::variant;
  using Allow = AllowDecision;
  using Block = BlockDecision;
  using Modify = ModifyDecision;
  using Defer = DeferDecision;
  using Escalate = EscalateDecision;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<Decision>("Decision", "decision", alt<AllowDecision>("allow"),
                                       alt<BlockDecision>("block"), alt<ModifyDecision>("modify"),
                                       alt<DeferDecision>("defer"),
                                       alt<EscalateDecision>("escalate"));
  }
};

// How the agent describes itself in the handshake.
struct AgentInfo {
  std::string framework;
  std::string version;
  std::vector<std::string> capabilities;

  // ovrin-vesk 2.0.2 with pre_action, post_action, pre_prompt, query, batch.
  static AgentInfo ovrin();

  bool operator==(const AgentInfo&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AgentInfo>("AgentInfo", field("framework", &AgentInfo::framework),
                             field("version", &AgentInfo::version),
                             field("capabilities", &AgentInfo::capabilities));
  }
};

// The params of the handshake request.
struct HandshakeRequest {
  std::string protocol_version;
  AgentInfo agent_info;
  std::string session_id;
  std::string agent_id;

  // Protocol 2.0 with AgentInfo::ovrin().
  static HandshakeRequest make(std::string session_id, std::string agent_id);

  bool operator==(const HandshakeRequest&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<HandshakeRequest>("HandshakeRequest",
                                    field("protocol_version", &HandshakeRequest::protocol_version),
                                    field("agent_info", &HandshakeRequest::agent_info),
                                    field("session_id", &HandshakeRequest::session_id),
                                    field("agent_id", &HandshakeRequest::agent_id));
  }
};

// The kinds of event; written as their names.
enum class VeskEventType {
  Handshake,
  PreAction,
  PostAction,
  PrePrompt,
  PostResponse,
  SessionStart,
  SessionEnd,
  Error,
  Query,
  Heartbeat,
};
constexpr auto json_enum(VeskEventType) {
  return json::choice<VeskEventType>("handshake", "pre_action", "post_action", "pre_prompt",
                                     "post_response", "session_start", "session_end", "error",
                                     "query", "heartbeat");
}
std::string_view event_type_name(VeskEventType type);
// True for the kinds whose sender waits for the harness's decision.
bool awaits_decision(VeskEventType type);

// The params of "vesk/event".
struct VeskEvent {
  VeskEventType event_type = VeskEventType::Heartbeat;
  std::string session_id;
  std::string agent_id;
  std::string timestamp;  // RFC 3339, "+00:00"
  uint32_t depth = 0;
  json::Value payload;
  std::optional<DecisionMetadata> metadata;  // the key is left out when absent

  bool operator==(const VeskEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = VeskEvent;
    return record<R>("VeskEvent", field("event_type", &R::event_type),
                     field("session_id", &R::session_id), field("agent_id", &R::agent_id),
                     field("timestamp", &R::timestamp), field("depth", &R::depth),
                     field("payload", &R::payload), field("metadata", &R::metadata).skip_if_absent());
  }
};

// `t` as RFC 3339 with the offset "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string event_timestamp(time::UtcTime t);

inline constexpr std::string_view kHandshakeMethod = "vesk/handshake";
inline constexpr std::string_view kEventMethod = "vesk/event";

// A request: written with its keys in this order, `params` a generic value (sorted keys).
struct VeskRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  json::Value params;

  // "2.0" with a new random version-4 id.
  static VeskRequest make(std::string method, json::Value params);

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = VeskRequest;
    return record<R>("VeskRequest", field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                     field("method", &R::method), field("params", &R::params));
  }
};

struct VeskNotification {
  std::string jsonrpc;
  std::string method;
  json::Value params;

  static VeskNotification make(std::string method, json::Value params);

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = VeskNotification;
    return record<R>("VeskNotification", field("jsonrpc", &R::jsonrpc),
                     field("method", &R::method), field("params", &R::params));
  }
};

// Compact text of an envelope; the JSON writer's refusal (text that is not UTF-8) as an error.
Result<std::string, json::Error> write_envelope(const VeskRequest& request);
Result<std::string, json::Error> write_envelope(const VeskNotification& notification);

struct VeskErrorObject {
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // null means absent

  bool operator==(const VeskErrorObject&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = VeskErrorObject;
    return record<R>("VeskErrorObject", field("code", &R::code), field("message", &R::message),
                     field("data", &R::data));
  }
};

// Every message from the harness is read as one of these.
struct VeskResponse {
  std::string jsonrpc;
  std::string id;
  std::optional<json::Value> result;  // null means absent
  std::optional<VeskErrorObject> error;

  bool operator==(const VeskResponse&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = VeskResponse;
    return record<R>("VeskResponse", field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                     field("result", &R::result), field("error", &R::error));
  }
};

// Exactly one response in `text`, whitespace around it allowed.
Result<VeskResponse, json::Error> read_response(std::string_view text);

struct HarnessInfo {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;

  bool operator==(const HarnessInfo&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = HarnessInfo;
    return record<R>("HarnessInfo", field("name", &R::name), field("version", &R::version),
                     field("capabilities", &R::capabilities));
  }
};

// Read and not acted on.
struct HarnessConfig {
  std::optional<uint64_t> timeout_ms;
  std::optional<uint64_t> batch_size;
  std::optional<uint32_t> max_depth;

  bool operator==(const HarnessConfig&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = HarnessConfig;
    return record<R>("HarnessConfig", field("timeout_ms", &R::timeout_ms),
                     field("batch_size", &R::batch_size), field("max_depth", &R::max_depth));
  }
};

// The result of "vesk/handshake".
struct HandshakeResponse {
  std::string protocol_version;
  HarnessInfo harness_info;
  std::optional<std::string> session_token;
  std::optional<HarnessConfig> config;

  bool operator==(const HandshakeResponse&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = HandshakeResponse;
    return record<R>("HandshakeResponse", field("protocol_version", &R::protocol_version),
                     field("harness_info", &R::harness_info),
                     field("session_token", &R::session_token), field("config", &R::config));
  }
};

// The debug form of a decision for logs: `Defer { retry_after_ms: 500, reason: None }`.
std::string decision_debug_text(const Decision& d);

// Token counts of a model reply, as the protocol's signed 32-bit numbers.
struct TokenUsageInfo {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;

  // Counts beyond the 32-bit range stop at its ends instead of wrapping.
  template <std::integral I>
  static constexpr TokenUsageInfo saturating(I prompt, I completion, I total) {
    return {saturate_cast<int32_t>(prompt), saturate_cast<int32_t>(completion),
            saturate_cast<int32_t>(total)};
  }

  bool operator==(const TokenUsageInfo&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TokenUsageInfo>("TokenUsageInfo",
                                  field("prompt_tokens", &TokenUsageInfo::prompt_tokens),
                                  field("completion_tokens", &TokenUsageInfo::completion_tokens),
                                  field("total_tokens", &TokenUsageInfo::total_tokens));
  }
};

}  // namespace ovrin::vesk
