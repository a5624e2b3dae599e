// Lane events: one named event with its payload and UTC time, and the manager's emitter, a
// broadcast channel that keeps the capacity raised to the next power of two. Emitting never
// waits and never fails; with no subscriber the event is dropped. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/time/clock.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::lane {

namespace event_key {
inline constexpr const char* kSubmitted = "queue.command.submitted";
inline constexpr const char* kStarted = "queue.command.started";
inline constexpr const char* kRetry = "queue.command.retry";
inline constexpr const char* kCompleted = "queue.command.completed";
inline constexpr const char* kDeadLettered = "queue.command.dead_lettered";
inline constexpr const char* kFailed = "queue.command.failed";
inline constexpr const char* kTimeout = "queue.command.timeout";
inline constexpr const char* kPressure = "queue.lane.pressure";
inline constexpr const char* kIdle = "queue.lane.idle";
}  // namespace event_key

struct LaneEvent {
  std::string key;
  std::map<std::string, json::Value> payload;
  time::UtcTime timestamp{};

  static LaneEvent create(std::string key, std::map<std::string, json::Value> payload,
                          const time::Clock& clock);
};

class EventEmitter {
 public:
  // `capacity` at least 1; the ring holds its next power of two.
  explicit EventEmitter(std::size_t capacity);

  void emit(LaneEvent event) const { (void)tx_.send(std::move(event)); }
  rt::broadcast::Receiver<LaneEvent> subscribe() const { return tx_.subscribe(); }

 private:
  rt::broadcast::Sender<LaneEvent> tx_;
};

}  // namespace ovrin::lane
