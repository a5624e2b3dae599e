/*
 * Pins the schema's compact serialization character for character, so any edit to a description,
 * an example or a key fails here. The expected text also shows the writer's key order and the
 * "additionalProperties" and "type" members that tool_schema adds.
 */
#include "core/tools/builtin/web_search_schema.hpp"

#include <gtest/gtest.h>

#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

TEST(WebSearchSchema, ExactText) {
  const json::Value schema = web_search_parameters();
  // Keys come out alphabetically: for example, the second example lists engines, format, limit and
  // query, whatever order the builder used.
  EXPECT_EQ(json::to_string(schema),
            R"({"additionalProperties":false,"examples":[{"query":"asio coroutine cancellation"},)"
            R"({"engines":"ddg,wiki","format":"json","limit":5,"query":"OVRIN Code GitHub"}],)"
            R"("properties":{"engines":{"description":"Optional. Comma-separated list )"
            R"(of engines to use. Default: ddg,wiki. Available: ddg, brave, wiki, sogou, 360.",)"
            R"("type":"string"},"format":{"description":"Optional. Output format. Default: )"
            R"(text.","enum":["text","json"],"type":"string"},"limit":{"description":)"
            R"("Optional. Maximum number of results to return. Default: 10. Maximum: 50.",)"
            R"("type":"integer"},"proxy":{"description":"Optional. Proxy URL, for example )"
            R"(http://127.0.0.1:8080 or socks5://127.0.0.1:1080.","type":"string"},"query":)"
            R"({"description":"Required. The search query. Always provide this exact field )"
            R"(name: 'query'.","type":"string"},"timeout":{"description":"Optional. Search )"
            R"(timeout in seconds. Default: 10. Maximum: 60.","type":"integer"}},"required":)"
            R"(["query"],"type":"object"})");
  // A second call must build an equal value, as the header promises the same result each time.
  EXPECT_EQ(web_search_parameters(), schema);
}

}  // namespace
}  // namespace ovrin::code
