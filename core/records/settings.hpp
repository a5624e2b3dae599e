// Settings records that travel as JSON: the confirmation and permission policies, the security
// feature switches and the lane queue settings of a session, with the lane names they share.
// Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/codec_record.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

// The four lanes of a session's command queue; also the keys of the per-lane maps.
enum class SessionLane { Control, Query, Execute, Generate };
constexpr auto json_enum(SessionLane) {
  return ovrin::json::choice<SessionLane>("Control", "Query", "Execute", "Generate");
}
// "Control", "Query", "Execute", "Generate".
std::string_view session_lane_name(SessionLane lane);
// The lane of a tool call: Query for the read-only lookups (ls, read, glob, grep, search,
// web_fetch, list_files, web_search), Execute for every other tool.
SessionLane session_lane_for_tool(std::string_view tool_name);

// --- Confirmation ---

enum class TimeoutAction { Reject, AutoApprove };
constexpr auto json_enum(TimeoutAction) {
  return ovrin::json::choice<TimeoutAction>("Reject", "AutoApprove");
}

struct ConfirmationPolicy {
  bool enabled = false;
  uint64_t default_timeout_ms = 30000;
  TimeoutAction timeout_action = TimeoutAction::Reject;
  std::set<SessionLane> yolo_lanes;  // lanes whose calls run without asking

  bool operator==(const ConfirmationPolicy&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ConfirmationPolicy>(
        "ConfirmationPolicy", field("enabled", &ConfirmationPolicy::enabled),
        field("default_timeout_ms", &ConfirmationPolicy::default_timeout_ms),
        field("timeout_action", &ConfirmationPolicy::timeout_action),
        field("yolo_lanes", &ConfirmationPolicy::yolo_lanes));
  }
};

// --- Permissions ---

enum class PermissionDecision { Allow, Deny, Ask };
constexpr auto json_enum(PermissionDecision) {
  return ovrin::json::choice<PermissionDecision>("allow", "deny", "ask");
}
std::string_view permission_decision_name(PermissionDecision d);

// One rule such as "Bash(ls:*)": a tool part, optionally followed by an argument pattern in
// parentheses. Written as {"rule": text}; read from that object or from the bare text.
struct PermissionRule {
  std::string rule;                     // the text as given, kept for writing back
  std::string tool;                     // may hold the glob characters "*" and "?"
  std::optional<std::string> argument;  // between the first "(" and a final ")"

  // Never fails: without "(" ... ")" at the end the whole text is the tool part.
  static PermissionRule parse(std::string rule);

  bool operator==(const PermissionRule&) const = default;
};

struct PermissionPolicy {
  std::vector<PermissionRule> deny;
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  PermissionDecision default_decision = PermissionDecision::Ask;
  bool enabled = true;

  // No rules, everything allowed.
  static PermissionPolicy permissive();
  // Appends a parsed deny rule, for chaining.
  PermissionPolicy& with_deny(std::string rule) &;
  PermissionPolicy&& with_deny(std::string rule) &&;

  bool operator==(const PermissionPolicy&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PermissionPolicy>(
        "PermissionPolicy", field("deny", &PermissionPolicy::deny).with_default(),
        field("allow", &PermissionPolicy::allow).with_default(),
        field("ask", &PermissionPolicy::ask).with_default(),
        field("default_decision", &PermissionPolicy::default_decision).with_default(),
        field("enabled", &PermissionPolicy::enabled).with_default());
  }
};

// --- Security ---

struct FeatureToggles {
  bool output_sanitizer = true;
  bool taint_tracking = true;
  bool tool_interceptor = true;
  bool injection_defense = true;

  bool operator==(const FeatureToggles&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<FeatureToggles>(
        "FeatureToggles", field("output_sanitizer", &FeatureToggles::output_sanitizer),
        field("taint_tracking", &FeatureToggles::taint_tracking),
        field("tool_interceptor", &FeatureToggles::tool_interceptor),
        field("injection_defense", &FeatureToggles::injection_defense));
  }
};

// --- Lane queue ---

enum class TaskHandlerMode { Internal, External, Hybrid };
constexpr auto json_enum(TaskHandlerMode) {
  return ovrin::json::choice<TaskHandlerMode>("Internal", "External", "Hybrid");
}

struct LaneHandlerConfig {
  TaskHandlerMode mode = TaskHandlerMode::Internal;
  uint64_t timeout_ms = 60000;

  bool operator==(const LaneHandlerConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<LaneHandlerConfig>("LaneHandlerConfig",
                                     field("mode", &LaneHandlerConfig::mode),
                                     field("timeout_ms", &LaneHandlerConfig::timeout_ms));
  }
};

// The strategy texts are free: carried and written back unchanged.
struct RetryPolicyConfig {
  std::string strategy;
  uint32_t max_retries = 3;
  uint64_t initial_delay_ms = 100;
  std::optional<uint64_t> fixed_delay_ms;

  bool operator==(const RetryPolicyConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<RetryPolicyConfig>(
        "RetryPolicyConfig", field("strategy", &RetryPolicyConfig::strategy),
        field("maxRetries", &RetryPolicyConfig::max_retries).with_default(),
        field("initialDelayMs", &RetryPolicyConfig::initial_delay_ms).with_default(),
        field("fixedDelayMs", &RetryPolicyConfig::fixed_delay_ms).with_default());
  }
};

struct RateLimitConfig {
  std::string limit_type;
  std::optional<uint64_t> max_operations;

  bool operator==(const RateLimitConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<RateLimitConfig>(
        "RateLimitConfig", field("limitType", &RateLimitConfig::limit_type),
        field("maxOperations", &RateLimitConfig::max_operations).with_default());
  }
};

struct PriorityBoostConfig {
  std::string strategy;
  std::optional<uint64_t> deadline_ms;

  bool operator==(const PriorityBoostConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PriorityBoostConfig>(
        "PriorityBoostConfig", field("strategy", &PriorityBoostConfig::strategy),
        field("deadlineMs", &PriorityBoostConfig::deadline_ms).with_default());
  }
};

// A value built in memory starts from the small concurrency limits 2/4/2/1; a document that
// leaves the limits out reads the larger 4/12/4/2.
struct SessionQueueConfig {
  uint64_t control_max_concurrency = 2;
  uint64_t query_max_concurrency = 4;
  uint64_t execute_max_concurrency = 2;
  uint64_t generate_max_concurrency = 1;
  std::map<SessionLane, LaneHandlerConfig> lane_handlers;
  bool enable_dlq = false;
  std::optional<uint64_t> dlq_max_size;
  bool enable_metrics = false;
  bool enable_alerts = false;
  std::optional<uint64_t> default_timeout_ms;
  std::optional<std::filesystem::path> storage_path;
  std::optional<RetryPolicyConfig> retry_policy;
  std::optional<RateLimitConfig> rate_limit;
  std::optional<PriorityBoostConfig> priority_boost;
  std::optional<uint64_t> pressure_threshold;
  std::map<SessionLane, uint64_t> lane_timeouts;

  bool operator==(const SessionQueueConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SessionQueueConfig;
    return record<C>(
        "SessionQueueConfig",
        field("controlMaxConcurrency", &C::control_max_concurrency)
            .with_default(uint64_t{4})
            .as_usize(),
        field("queryMaxConcurrency", &C::query_max_concurrency)
            .with_default(uint64_t{12})
            .as_usize(),
        field("executeMaxConcurrency", &C::execute_max_concurrency)
            .with_default(uint64_t{4})
            .as_usize(),
        field("generateMaxConcurrency", &C::generate_max_concurrency)
            .with_default(uint64_t{2})
            .as_usize(),
        field("laneHandlers", &C::lane_handlers).with_default(),
        field("enableDlq", &C::enable_dlq).with_default(),
        field("dlqMaxSize", &C::dlq_max_size).with_default().as_usize(),
        field("enableMetrics", &C::enable_metrics).with_default(),
        field("enableAlerts", &C::enable_alerts).with_default(),
        field("defaultTimeoutMs", &C::default_timeout_ms).with_default(),
        field("storagePath", &C::storage_path).with_default(),
        field("retryPolicy", &C::retry_policy).with_default(),
        field("rateLimit", &C::rate_limit).with_default(),
        field("priorityBoost", &C::priority_boost).with_default(),
        field("pressureThreshold", &C::pressure_threshold).with_default().as_usize(),
        field("laneTimeouts", &C::lane_timeouts).with_default());
  }
};

}  // namespace ovrin::code

namespace ovrin::code::detail {

// The two accepted forms of a permission rule when reading.
struct RuleObject {
  std::string rule;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<RuleObject>("RuleObject", field("rule", &RuleObject::rule));
  }
};
struct RuleRepr : std::variant<std::string, RuleObject> {
  using variant::variant;
  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return untagged<RuleRepr>("RuleRepr", alt<std::string>(), alt<RuleObject>());
  }
  std::string take() &&;
};

}  // namespace ovrin::code::detail

namespace ovrin::json {

// A permission rule: {"rule": text} when written; the bare text or that object when read.
template <>
struct Codec<ovrin::code::PermissionRule> {
  using Repr = Codec<ovrin::code::detail::RuleRepr>;

  template <class Out>
  static void write(Out& o, const ovrin::code::PermissionRule& r) {
    o.begin_object();
    o.key("rule");
    o.string(r.rule);
    o.end_object();
  }
  static bool read(Reader& in, ovrin::code::PermissionRule& out, Hint h) {
    ovrin::code::detail::RuleRepr repr;
    if (!Repr::read(in, repr, h)) return false;
    out = ovrin::code::PermissionRule::parse(std::move(repr).take());
    return true;
  }
  template <class N>
  static bool read(N& n, ovrin::code::PermissionRule& out, TreeIn& t, Hint h) {
    ovrin::code::detail::RuleRepr repr;
    if (!Repr::read(n, repr, t, h)) return false;
    out = ovrin::code::PermissionRule::parse(std::move(repr).take());
    return true;
  }
};

}  // namespace ovrin::json
