// Work waiting on someone outside the loop: commands parked for an outside handler and tool
// calls waiting for the user's confirmation. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/settings.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

// A queued command parked for an outside handler. The creation instant is not part of the JSON
// form; it is absent for tasks that were never registered.
struct ExternalTask {
  std::string task_id;
  std::string session_id;
  SessionLane lane = SessionLane::Control;
  std::string command_type;
  json::Value payload;
  uint64_t timeout_ms = 0;
  std::optional<time::SteadyTime> created_at;

  bool operator==(const ExternalTask&) const = default;

  // The timeout minus the whole milliseconds since creation, 0 once passed; the whole timeout
  // when there is no creation instant.
  uint64_t remaining_ms(time::SteadyTime now) const;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ExternalTask;
    return record<R>("ExternalTask", field("task_id", &R::task_id),
                     field("session_id", &R::session_id), field("lane", &R::lane),
                     field("command_type", &R::command_type), field("payload", &R::payload),
                     field("timeout_ms", &R::timeout_ms));
  }
};

// A tool call waiting for the user's answer, as the confirmation manager lists it.
struct PendingConfirmation {
  std::string tool_id;
  std::string tool_name;
  json::Value args;
  uint64_t remaining_ms = 0;

  bool operator==(const PendingConfirmation&) const = default;
};

}  // namespace ovrin::code
