// The lane library's error, with its display texts and debug forms, and the compact debug form
// of durations that the timeout text uses. Plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrin::lane {

class LaneError {
 public:
  enum class Kind : uint8_t {
    LaneNotFound,
    QueueError,
    ConfigError,
    CommandError,
    Timeout,
    ShutdownInProgress,
    Other,
  };

  static LaneError lane_not_found(std::string s) { return {Kind::LaneNotFound, std::move(s)}; }
  static LaneError queue_error(std::string s) { return {Kind::QueueError, std::move(s)}; }
  static LaneError config_error(std::string s) { return {Kind::ConfigError, std::move(s)}; }
  static LaneError command_error(std::string s) { return {Kind::CommandError, std::move(s)}; }
  static LaneError timeout(std::chrono::nanoseconds d);
  static LaneError shutdown_in_progress() { return {Kind::ShutdownInProgress, {}}; }
  static LaneError other(std::string s) { return {Kind::Other, std::move(s)}; }

  Kind kind() const { return kind_; }
  // The payload of the text variants; empty for Timeout and ShutdownInProgress.
  const std::string& message() const { return text_; }
  std::chrono::nanoseconds duration() const { return duration_; }

  // "Lane not found: x", "Command timed out after 1.5s", ...
  std::string to_string() const;
  // LaneNotFound("x"), Timeout(1.5s), ShutdownInProgress.
  std::string debug() const;

  bool operator==(const LaneError&) const = default;

 private:
  LaneError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Other;
  std::string text_;
  std::chrono::nanoseconds duration_{0};
};

std::string_view kind_name(LaneError::Kind kind);

// A duration in its debug form: "30s", "1.5s", "250ms", "1.000001ms", "12µs", "7ns".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace ovrin::lane
