#include "core/config/model_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

// "ok <written form>" or "error <message>", reading the way the configuration does: from a tree.
template <class T>
std::string read(std::string_view json_text) {
  auto tree = json::parse(json_text);
  if (!tree) return "bad test input: " + tree.error().to_string();
  auto r = json::from_value<T>(*tree);
  if (!r) return "error " + r.error().message;
  return "ok " + json::to_string(*r);
}

struct ModelCase {
  const char* input;
  const char* want;
};

template <class T>
void expect_reads(const std::vector<ModelCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read<T>(c.input), c.want) << c.input;
}

TEST(ModelRecords, ModelConfigDefaultsAndErrors) {
  expect_reads<ModelConfig>({
      {R"({"id":"m"})",
       R"(ok {"id":"m","name":"","family":"","apiKey":null,"baseUrl":null,"attachment":false,)"
       R"("reasoning":false,"toolCall":true,"temperature":true,"releaseDate":null,)"
       R"("modalities":{"input":[],"output":[]},)"
       R"("cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0},)"
       R"("limit":{"context":0,"output":0}})"},
      {R"(["m"])",
       R"(ok {"id":"m","name":"","family":"","apiKey":null,"baseUrl":null,"attachment":false,)"
       R"("reasoning":false,"toolCall":true,"temperature":true,"releaseDate":null,)"
       R"("modalities":{"input":[],"output":[]},)"
       R"("cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0},)"
       R"("limit":{"context":0,"output":0}})"},
      {"{}", "error missing field `id`"},
      {R"({"name":"x","apiKey":"k"})", "error missing field `id`"},
      {"[]", "error invalid length 0, expected struct ModelConfig with 13 elements"},
      {R"("m")", R"(error invalid type: string "m", expected struct ModelConfig)"},
      {"null", "error invalid type: null, expected struct ModelConfig"},
      {R"({"id":1})", "error invalid type: integer `1`, expected a string"},
      {R"({"id":"m","name":null})", "error invalid type: null, expected a string"},
      {R"({"id":"m","temperature":0.7})",
       "error invalid type: floating point `0.7`, expected a boolean"},
      {R"({"id":"m","reasoning":"yes"})",
       R"(error invalid type: string "yes", expected a boolean)"},
      {R"({"id":"m","toolCall":1})", "error invalid type: integer `1`, expected a boolean"},
      {R"({"id":"m","modalities":null})",
       "error invalid type: null, expected struct ModelModalities"},
      {R"({"id":"m","cost":null})", "error invalid type: null, expected struct ModelCost"},
      {R"({"id":"m","limit":"big"})",
       R"(error invalid type: string "big", expected struct ModelLimit)"},
      {R"({"id":"m","modalities":{"input":["text",1]}})",
       "error invalid type: integer `1`, expected a string"},
      {R"({"id":"m","modalities":{"output":"text"}})",
       R"(error invalid type: string "text", expected a sequence)"},
      // Of several bad values the first key in byte order is reported.
      {R"({"id":"m","temperature":1,"attachment":2})",
       "error invalid type: integer `2`, expected a boolean"},
  });
}

TEST(ModelRecords, NumbersOfPricesAndLimits) {
  expect_reads<ModelCost>({
      {R"({"input":3,"output":15})",
       R"(ok {"input":3.0,"output":15.0,"cacheRead":0.0,"cacheWrite":0.0})"},
      {R"({"cacheRead":-0.5,"cacheWrite":18446744073709551615})",
       R"(ok {"input":0.0,"output":0.0,"cacheRead":-0.5,"cacheWrite":1.8446744073709552e+19})"},
      {R"([1, 2])", R"(ok {"input":1.0,"output":2.0,"cacheRead":0.0,"cacheWrite":0.0})"},
      {"[]", R"(ok {"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0})"},
      {R"({"input":"3"})", R"(error invalid type: string "3", expected f64)"},
      {R"({"output":null})", "error invalid type: null, expected f64"},
  });
  expect_reads<ModelLimit>({
      {R"([200000, 8192])", R"(ok {"context":200000,"output":8192})"},
      {R"([200000])", R"(ok {"context":200000,"output":0})"},
      {"[]", R"(ok {"context":0,"output":0})"},
      {R"([1, 2, 3])", "error invalid length 3, expected fewer elements in array"},
      {R"({"output":4294967295})", R"(ok {"context":0,"output":4294967295})"},
      {R"({"output":4294967296})", "error invalid value: integer `4294967296`, expected u32"},
      {R"({"output":-1})", "error invalid value: integer `-1`, expected u32"},
      {R"({"context":8192.0})", "error invalid type: floating point `8192.0`, expected u32"},
      {R"({"context":2.5})", "error invalid type: floating point `2.5`, expected u32"},
      {R"({"context":"8"})", R"(error invalid type: string "8", expected u32)"},
      {R"({"context":1,"maxOutput":9})", R"(ok {"context":1,"output":0})"},
  });
  expect_reads<ModelModalities>({
      {R"({"input":["text","image"]})", R"(ok {"input":["text","image"],"output":[]})"},
      {R"({"input":null})", "error invalid type: null, expected a sequence"},
  });
}

TEST(ModelRecords, ProviderConfig) {
  expect_reads<ProviderConfig>({
      {R"({"name":"p"})", R"(ok {"name":"p","apiKey":null,"baseUrl":null,"models":[]})"},
      {R"(["p"])", R"(ok {"name":"p","apiKey":null,"baseUrl":null,"models":[]})"},
      {R"(["p", "k", null])", R"(ok {"name":"p","apiKey":"k","baseUrl":null,"models":[]})"},
      {"[]", "error invalid length 0, expected struct ProviderConfig with 4 elements"},
      {R"(["p", null, null, [], 5])", "error invalid length 5, expected fewer elements in array"},
      {R"({"models":[{"id":"a"}]})", "error missing field `name`"},
      {R"({"name":"p","apiKey":null,"baseUrl":"https://h"})",
       R"(ok {"name":"p","apiKey":null,"baseUrl":"https://h","models":[]})"},
      // Keys are case-sensitive camelCase; snake_case spellings are unknown and skipped.
      {R"({"name":"p","api_key":"k","ApiKey":"k"})",
       R"(ok {"name":"p","apiKey":null,"baseUrl":null,"models":[]})"},
      {R"({"name":"p","models":{}})", "error invalid type: map, expected a sequence"},
      {R"({"name":"p","models":null})", "error invalid type: null, expected a sequence"},
      {R"({"name":"p","models":[{"id":"a"},{}]})", "error missing field `id`"},
      {R"({"name":"p","models":[{"id":"a"},[]]})",
       "error invalid length 0, expected struct ModelConfig with 13 elements"},
      {R"({"name":"p","apiKey":7})", "error invalid type: integer `7`, expected a string"},
  });
  auto p = json::from_value<ProviderConfig>(
      *json::parse(R"({"name":"p","models":[{"id":"b"},{"id":"a"}]})"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->models.size(), 2u);
  EXPECT_EQ(p->models[0].id, "b");  // list order is kept
  EXPECT_EQ(p->models[1].id, "a");
}

TEST(ModelRecords, DebugTextsHideKeysAndUrlCredentials) {
  ProviderConfig p;
  p.name = "acme";
  p.api_key = "sk-provider-secret";
  p.base_url = "https://user:pw-secret@acme.test/v1?key=q-secret&x#frag";
  ModelConfig m;
  m.id = "m1";
  m.api_key = "sk-model-secret";
  m.base_url = "https://acme.test/model";
  m.cost.input = 3;
  m.limit.output = 8192;
  p.models.push_back(m);
  const std::string text = debug_string(p);
  for (const char* secret : {"sk-provider-secret", "pw-secret", "q-secret", "sk-model-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(text,
            R"(ProviderConfig { name: "acme", api_key: Some([REDACTED]), )"
            R"(base_url: Some("https://[REDACTED]@acme.test/v1?key=[REDACTED]&x#frag"), )"
            R"(models: [ModelConfig { id: "m1", name: "", family: "", api_key: Some([REDACTED]), )"
            R"(base_url: Some("https://acme.test/model"), attachment: false, reasoning: false, )"
            R"(tool_call: true, temperature: true, release_date: None, )"
            R"(modalities: ModelModalities { input: [], output: [] }, )"
            R"(cost: ModelCost { input: 3, output: 0, cache_read: 0, cache_write: 0 }, )"
            R"(limit: ModelLimit { context: 0, output: 8192 } }] })");
  ProviderConfig bare;
  bare.name = "none";
  EXPECT_EQ(debug_string(bare),
            R"(ProviderConfig { name: "none", api_key: None, base_url: None, models: [] })");
}

TEST(ModelRecords, RedactUrlForDebug) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.test", "https://h.test"},
      {"https://h.test/v1/", "https://h.test/v1/"},
      {"https://u:p@h.test/x", "https://[REDACTED]@h.test/x"},
      {"https://h.test/?a=1&b&c=3#f", "https://h.test/?a=[REDACTED]&b&c=[REDACTED]#f"},
      {"h.test?k=v", "h.test?k=[REDACTED]"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_url_for_debug(in), want) << in;
}

}  // namespace
}  // namespace ovrin::code
