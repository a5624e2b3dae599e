#include "core/llm/request_text.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {

void append_body_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::append_escaped(out, key);
  out += ':';
}

void append_body_member(std::string& out, bool& first, std::string_view key,
                        const json::Value& value) {
  append_body_key(out, first, key);
  out += json::to_string(value);
}

json::Value request_body_value(std::string_view text) {
  Result<json::Value, json::Error> value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace ovrin::code
