#include "lane/events.hpp"

#include <bit>

namespace ovrin::lane {

LaneEvent LaneEvent::create(std::string key, std::map<std::string, json::Value> payload,
                            const time::Clock& clock) {
  return LaneEvent{std::move(key), std::move(payload), clock.now_utc()};
}

namespace {
rt::broadcast::Sender<LaneEvent> make_channel(std::size_t capacity) {
  // The first receiver is dropped: the channel starts without subscribers.
  return rt::broadcast::channel<LaneEvent>(std::bit_ceil(capacity < 1 ? 1 : capacity)).first;
}
}  // namespace

EventEmitter::EventEmitter(std::size_t capacity) : tx_(make_channel(capacity)) {}

}  // namespace ovrin::lane
