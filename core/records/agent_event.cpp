#include "core/records/agent_event.hpp"

#include "platform/json/codec.hpp"

namespace ovrin::code {

std::string_view AgentEvent::tag() const {
  static const auto tags = json_enum().tags();
  return tags[index()];
}

Result<json::Value, json::Error> to_json_value(const AgentEvent& event) {
  // The value builder widens each 32-bit float to 64 bits and writes non-finite ones as null.
  return json::try_to_value(event);
}

}  // namespace ovrin::code
