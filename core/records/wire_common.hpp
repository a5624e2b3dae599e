// What both provider wire formats share: the tool definitions handed to a model, the base-URL
// normalisation of configured endpoints, the reading of a model's tool-argument text and the
// temperature number of request bodies. Pure functions and plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// What a model is told of one tool. Request bodies copy it unchanged, in the order given.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;  // the JSON schema of the arguments, as it is

  bool operator==(const ToolDefinition&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolDefinition>("ToolDefinition", field("name", &ToolDefinition::name),
                                  field("description", &ToolDefinition::description),
                                  field("parameters", &ToolDefinition::parameters));
  }
};

// Which of the defined tools a request lets the model call; a request without one leaves the
// choice to the model. None: the tools are defined (so tool blocks in the conversation are
// accepted) but none may be called. Sent only beside tool definitions, since providers refuse
// a choice that names no tools.
enum class ToolChoice { None };

// Cuts trailing "/", then every trailing "/v1" (repeatedly), then trailing "/" again, so a base
// URL given with or without its version reaches the same endpoint. May return "".
std::string normalize_llm_base_url(std::string_view url);

// The JSON value of a tool call's argument text. Blank text gives {}; any JSON value is taken
// as it is; other text logs a warning and gives {"__parse_error": "Malformed tool arguments:
// <error>. Raw input: <text>"}, which the turn loop recognises. Never fails.
json::Value parse_tool_arguments(std::string_view tool_name, std::string_view arguments);

// A 32-bit temperature as a body member: widened to 64 bits (0.7f is 0.699999988079071), null
// when not finite.
json::Value temperature_value(float temperature);

}  // namespace ovrin::code
