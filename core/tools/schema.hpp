// Builders for the argument schemas of tools, all in one shape: an object with
// "additionalProperties" false, one property per argument, a "required" list (possibly empty)
// and "examples". Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

namespace ovrin::code {

// {"type": type, "description": description}; add "enum", "items" or "default" to the result.
json::Value schema_property(std::string_view type, std::string_view description);

// The whole schema. `properties` are (name, property) pairs.
json::Value tool_schema(std::vector<std::pair<std::string, json::Value>> properties,
                        std::vector<std::string> required, std::vector<json::Value> examples);

}  // namespace ovrin::code
