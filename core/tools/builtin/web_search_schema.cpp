/*
 * Builds the JSON schema the model is shown for web_search's arguments: six string or integer
 * properties with only "query" required, plus two example calls. Everything is assembled through
 * schema_property and tool_schema, and the schema test pins the exact result.
 */
#include "core/tools/builtin/web_search_schema.hpp"

#include <utility>

#include "core/tools/schema.hpp"

namespace ovrin::code {

json::Value web_search_parameters() {
  // Only format carries an enum. run_search still accepts any string there and treats everything
  // except "json" as text.
  json::Value format = schema_property("string", "Optional. Output format. Default: text.");
  format.insert("enum", json::Value::array({"text", "json"}));
  // The stated defaults and maxima for limit and timeout match the fallbacks and caps in
  // run_search; the timeout default of 10 holds when no search configuration supplies one. Any
  // wording change here must also change the schema test's expected text.
  return tool_schema(
      {
          {"query", schema_property("string",
                                    "Required. The search query. Always provide this exact field "
                                    "name: 'query'.")},
          {"engines",
           schema_property("string",
                           "Optional. Comma-separated list of engines to use. Default: ddg,wiki. "
                           "Available: ddg, brave, wiki, sogou, 360.")},
          {"limit",
           schema_property(
               "integer",
               "Optional. Maximum number of results to return. Default: 10. Maximum: 50.")},
          {"timeout",
           schema_property("integer",
                           "Optional. Search timeout in seconds. Default: 10. Maximum: 60.")},
          {"proxy", schema_property("string",
                                    "Optional. Proxy URL, for example http://127.0.0.1:8080 or "
                                    "socks5://127.0.0.1:1080.")},
          {"format", std::move(format)},
      },
      {"query"},
      {
          json::Value::object({{"query", "asio coroutine cancellation"}}),
          json::Value::object({{"query", "OVRIN Code GitHub"},
                               {"engines", "ddg,wiki"},
                               {"limit", 5},
                               {"format", "json"}}),
      });
}

}  // namespace ovrin::code
