// The lane queue's stored records: a pending command ("commands.json") and a dead letter
// ("dead_letters.json"). Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec_extras.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

// A command waiting in a lane, as stored. payload is a free JSON value whatever the command_type.
// The defaulted == compares all seven fields, so a record read back can be checked against the one
// written.
struct StoredCommand {
  std::string id;
  std::string command_type;
  std::string lane_id;
  ovrin::json::Value payload;
  uint32_t retry_count = 0;
  ovrin::time::UtcTime created_at{};
  std::optional<ovrin::time::UtcTime> last_attempt_at;

  bool operator==(const StoredCommand&) const = default;

  // Keys are written in this order, and the array form takes the values by position in the same
  // order, as the settings tests show for records built the same way.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<StoredCommand>("StoredCommand", field("id", &StoredCommand::id),
                                 field("command_type", &StoredCommand::command_type),
                                 field("lane_id", &StoredCommand::lane_id),
                                 field("payload", &StoredCommand::payload),
                                 field("retry_count", &StoredCommand::retry_count),
                                 field("created_at", &StoredCommand::created_at),
                                 field("last_attempt_at", &StoredCommand::last_attempt_at));
  }
};

// A command that was given up on, keyed by command_id rather than id; it keeps no payload.
struct StoredDeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;
  uint32_t attempts = 0;
  ovrin::time::UtcTime failed_at{};

  bool operator==(const StoredDeadLetter&) const = default;

  // None of these fields has with_default(), so, as with ConfirmationPolicy, a document missing
  // any of the six keys fails to read.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<StoredDeadLetter>("StoredDeadLetter",
                                    field("command_id", &StoredDeadLetter::command_id),
                                    field("command_type", &StoredDeadLetter::command_type),
                                    field("lane_id", &StoredDeadLetter::lane_id),
                                    field("error", &StoredDeadLetter::error),
                                    field("attempts", &StoredDeadLetter::attempts),
                                    field("failed_at", &StoredDeadLetter::failed_at));
  }
};

}  // namespace ovrin::code
