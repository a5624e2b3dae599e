/*
 * Both methods hand the whole record to the JSON codec, which follows the field list SessionData
 * declares.
 */
#include "core/store/session_data.hpp"

#include "platform/json/codec.hpp"

namespace ovrin::code {

Result<std::string, json::Error> SessionData::serialize_pretty() const {
  return json::try_to_string(*this, json::Layout::Pretty);
}

Result<SessionData, json::Error> SessionData::from_json_str(std::string_view text) {
  return json::from_str<SessionData>(text);
}

}  // namespace ovrin::code
