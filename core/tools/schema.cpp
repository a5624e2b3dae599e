/*
 * Builds the JSON objects that tools use as argument schemas: schema_property makes one typed,
 * described property, and tool_schema wraps the properties, required names and examples into a
 * closed object schema.
 */
#include "core/tools/schema.hpp"

namespace ovrin::code {

json::Value schema_property(std::string_view type, std::string_view description) {
  return json::Value::object({{"type", type}, {"description", description}});
}

json::Value tool_schema(std::vector<std::pair<std::string, json::Value>> properties,
                        std::vector<std::string> required, std::vector<json::Value> examples) {
  json::Value props = json::Value::object();
  // The arguments are taken by value and moved from piece by piece, so callers passing temporaries
  // pay for no extra copies.
  for (auto& [name, spec] : properties) props.insert(std::move(name), std::move(spec));
  json::Value req = json::Value::array();
  for (auto& name : required) req.push_back(std::move(name));
  json::Value ex = json::Value::array();
  for (auto& e : examples) ex.push_back(std::move(e));
  json::Value schema = json::Value::object();
  schema.insert("type", "object");
  schema.insert("additionalProperties", false);
  schema.insert("properties", std::move(props));
  schema.insert("required", std::move(req));
  schema.insert("examples", std::move(ex));
  return schema;
}

}  // namespace ovrin::code
