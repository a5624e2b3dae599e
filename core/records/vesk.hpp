// Harness protocol records: the harness's decision on an agent event (read only), the agent's
// self-description sent in the handshake, and the token counts reported after a model reply.
// Plain values with their JSON descriptions; thread-safe as values.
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

#include "platform/json/codec_record.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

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

// Token counts of a model reply, as the protocol's signed 32-bit numbers.
struct TokenUsageInfo {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;

  // Counts beyond the 32-bit range stop at its ends instead of wrapping.
  template <std::integral I>
  static constexpr TokenUsageInfo saturating(I prompt, I completion, I total) {
    return {saturate(prompt), saturate(completion), saturate(total)};
  }

  bool operator==(const TokenUsageInfo&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TokenUsageInfo>("TokenUsageInfo",
                                  field("prompt_tokens", &TokenUsageInfo::prompt_tokens),
                                  field("completion_tokens", &TokenUsageInfo::completion_tokens),
                                  field("total_tokens", &TokenUsageInfo::total_tokens));
  }

 private:
  template <std::integral I>
  static constexpr int32_t saturate(I v) {
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    if (std::cmp_greater(v, kMax)) return kMax;
    if (std::cmp_less(v, kMin)) return kMin;
    return static_cast<int32_t>(v);
  }
};

}  // namespace ovrin::code
