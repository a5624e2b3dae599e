#include "core/config/model_resolution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/code_config.hpp"
#include "core/config/config_test_support.hpp"

namespace ovrin::code {
namespace {

CodeConfig load(const std::string& hcl) {
  auto r = CodeConfig::deserialize_hcl(hcl, config_testing::fake_env());
  EXPECT_TRUE(r) << hcl << "\n" << (r ? "" : r.error().to_string());
  return r ? *r : CodeConfig{};
}

// One line per outcome, the key shown in full since these are test keys.
std::string render(const Result<std::optional<LlmConfig>, CodeError>& r) {
  if (!r) return "error " + r.error().to_string();
  if (!*r) return "absent";
  const LlmConfig& c = **r;
  auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
  return "provider=" + c.provider + " model=" + c.model + " key=" + c.api_key +
         " base=" + c.base_url.value_or("-") + " budget=" + opt(c.thinking_budget) +
         " max=" + opt(c.max_tokens) + " notemp=" + (c.disable_temperature ? "1" : "0") +
         (c.temperature || c.retry_config ? " extra" : "");
}

const char* const kCatalogue = R"(
providers {
  name = "anthropic"
  api_key = "pk"
  models { id = "claude-sonnet" }
  models {
    id = "own"
    api_key = "mk"
    base_url = "https://model.test"
  }
  models {
    id = "url-only"
    base_url = "https://model.test"
  }
  models {
    id = "thinker"
    reasoning = true
    limit { output = 8192 }
  }
  models {
    id = "flags"
    temperature = false
    limit { output = 0 }
  }
  models { id = "" }
  models { id = "team/model-a" }
}
providers {
  name = "openai"
  models { id = "keyless" }
}
providers {
  name = "openai"
  api_key = "later"
  models { id = "gpt-4o" }
}
providers {
  name = "local"
  api_key = ""
  models { id = "m" }
  models {
    id = "routed"
    base_url = "http://127.0.0.1:8080"
  }
  models { id = "team/model-a" }
}
providers {
  name = "proxy"
  api_key = "xk"
  base_url = "https://proxy.test/v1"
  models { id = "m" }
  models {
    id = "override"
    base_url = "https://other.test"
  }
}
providers {
  name = ""
  api_key = "ek"
  base_url = "https://empty.test"
  models { id = "gpt-4o" }
}
providers {
  name = "OpenAI"
  api_key = "ck"
  models { id = "gpt-4o" }
}
providers {
  name = "claude"
  api_key = "ak"
  models { id = "m" }
}
thinking_budget = 10000
)";

constexpr const char* kRefused =
    " has no baseUrl: only openai, gpt, anthropic, claude, zhipu, glm and bigmodel have a "
    "built-in endpoint, so set baseUrl on the provider or the model";

TEST(ModelResolution, DefaultModelTable) {
  struct Case {
    const char* default_model;  // nullptr: none set
    std::string want;
  };
  const std::vector<Case> cases = {
      {"anthropic/claude-sonnet",
       "provider=anthropic model=claude-sonnet key=pk base=- budget=- max=- notemp=0"},
      // The model's own key and endpoint win; a model with only an endpoint keeps the
      // provider's key.
      {"anthropic/own",
       "provider=anthropic model=own key=mk base=https://model.test budget=- max=- notemp=0"},
      {"anthropic/url-only",
       "provider=anthropic model=url-only key=pk base=https://model.test budget=- max=- "
       "notemp=0"},
      {"anthropic/thinker",
       "provider=anthropic model=thinker key=pk base=- budget=10000 max=8192 notemp=0"},
      {"anthropic/flags", "provider=anthropic model=flags key=pk base=- budget=- max=- notemp=1"},
      // Split at the first "/": the rest, further slashes included, is the model id.
      {"anthropic/team/model-a",
       "provider=anthropic model=team/model-a key=pk base=- budget=- max=- notemp=0"},
      {"anthropic/", "provider=anthropic model= key=pk base=- budget=- max=- notemp=0"},
      {"/gpt-4o", "provider= model=gpt-4o key=ek base=https://empty.test budget=- max=- notemp=0"},
      // Misses.
      {nullptr, "absent"},
      {"gpt-4o", "absent"},
      {"Anthropic/claude-sonnet", "absent"},  // names are case-sensitive
      {"anthropic/Claude-Sonnet", "absent"},
      {"anthropic/claude-sonnet ", "absent"},  // no trimming
      {"nobody/m", "absent"},
      {"openai/keyless", "absent"},  // neither entry has a key
      {"openai/gpt-4o", "absent"},   // only the first provider of a name is searched
      // Provider-level and model-level endpoints; an empty key counts as a key.
      {"proxy/m",
       "provider=proxy model=m key=xk base=https://proxy.test/v1 budget=- max=- notemp=0"},
      {"proxy/override",
       "provider=proxy model=override key=xk base=https://other.test budget=- max=- notemp=0"},
      {"local/routed",
       "provider=local model=routed key= base=http://127.0.0.1:8080 budget=- max=- notemp=0"},
      {"claude/m", "provider=claude model=m key=ak base=- budget=- max=- notemp=0"},
      // A provider without a built-in endpoint needs a base URL: its key goes nowhere else.
      {"local/m", std::string("error Config error: provider \"local\"") + kRefused},
      {"local/team/model-a", std::string("error Config error: provider \"local\"") + kRefused},
      {"OpenAI/gpt-4o", std::string("error Config error: provider \"OpenAI\"") + kRefused},
  };
  const CodeConfig base = load(kCatalogue);
  for (const auto& c : cases) {
    CodeConfig config = base;
    if (c.default_model) config.default_model = c.default_model;
    EXPECT_EQ(render(config.default_llm_config()), c.want)
        << (c.default_model ? c.default_model : "(none)");
  }
}

TEST(ModelResolution, ThinkingBudgetNeedsReasoningAndABudget) {
  CodeConfig config = load(kCatalogue);
  config.thinking_budget.reset();
  EXPECT_EQ(render(config.find_model("anthropic", "thinker")),
            "provider=anthropic model=thinker key=pk base=- budget=- max=8192 notemp=0");
  config.thinking_budget = 0;
  EXPECT_EQ(render(config.find_model("anthropic", "thinker")),
            "provider=anthropic model=thinker key=pk base=- budget=0 max=8192 notemp=0");
}

TEST(ModelResolution, FindModelTakesTheNamesApart) {
  const CodeConfig config = load(kCatalogue);
  EXPECT_EQ(render(config.find_model("anthropic", "own")),
            "provider=anthropic model=own key=mk base=https://model.test budget=- max=- notemp=0");
  EXPECT_EQ(render(config.find_model("anthropic", "team/model-a")),
            "provider=anthropic model=team/model-a key=pk base=- budget=- max=- notemp=0");
  // No splitting here: the provider name is taken whole.
  EXPECT_EQ(render(config.find_model("anthropic/own", "")), "absent");
  EXPECT_EQ(render(config.find_model("openai", "gpt-4o")), "absent");
  EXPECT_EQ(render(config.find_model("local", "m")),
            std::string("error Config error: provider \"local\"") + kRefused);
}

TEST(ModelResolution, DefaultModelEntriesPointIntoTheConfiguration) {
  CodeConfig config = load(kCatalogue);
  config.default_model = "anthropic/own";
  auto entry = config.resolve_default_model();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->provider, &config.providers[0]);
  EXPECT_EQ(entry->model, &config.providers[0].models[1]);
  config.default_model = "openai/gpt-4o";
  EXPECT_FALSE(config.resolve_default_model());
  // The entries are found even without a key; only the client settings need one.
  config.default_model = "openai/keyless";
  EXPECT_TRUE(config.resolve_default_model());
}

TEST(ModelResolution, SplitModelName) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_model_name("a/b"), P("a", "b"));
  EXPECT_EQ(split_model_name("openrouter/meta/llama"), P("openrouter", "meta/llama"));
  EXPECT_EQ(split_model_name("/"), P("", ""));
  EXPECT_EQ(split_model_name("gpt-4o"), std::nullopt);
  EXPECT_EQ(split_model_name(""), std::nullopt);
}

TEST(LlmConfigRecord, ProviderFamiliesAndOrigins) {
  const std::vector<std::pair<const char*, ProviderFamily>> cases = {
      {"openai", ProviderFamily::OpenAi},        {"gpt", ProviderFamily::OpenAi},
      {"zhipu", ProviderFamily::Zhipu},          {"glm", ProviderFamily::Zhipu},
      {"bigmodel", ProviderFamily::Zhipu},       {"anthropic", ProviderFamily::Anthropic},
      {"claude", ProviderFamily::Anthropic},     {"OpenAI", ProviderFamily::Compatible},
      {"Anthropic", ProviderFamily::Compatible}, {"", ProviderFamily::Compatible},
      {"openai ", ProviderFamily::Compatible},   {"ollama", ProviderFamily::Compatible},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(provider_family(name), family) << name;
  EXPECT_EQ(builtin_origin(ProviderFamily::OpenAi), "https://api.openai.com");
  EXPECT_EQ(builtin_origin(ProviderFamily::Anthropic), "https://api.anthropic.com");
  EXPECT_EQ(builtin_origin(ProviderFamily::Zhipu), "https://open.bigmodel.cn/api/paas/v4");
  EXPECT_EQ(builtin_origin(ProviderFamily::Compatible), std::nullopt);
}

TEST(LlmConfigRecord, NewLeavesEverythingElseAbsentAndDebugHidesTheKey) {
  LlmConfig c("openai", "gpt-4o", "sk-secret-key");
  EXPECT_FALSE(c.base_url || c.retry_config || c.temperature || c.max_tokens || c.thinking_budget ||
               c.disable_temperature);
  EXPECT_EQ(debug_string(c),
            R"(LlmConfig { provider: "openai", model: "gpt-4o", api_key: [REDACTED], )"
            R"(base_url: None, retry_config: None, temperature: None, disable_temperature: false, )"
            R"(max_tokens: None, thinking_budget: None })");
  c.base_url = "https://u:pw-secret@h.test/v1";
  c.retry_config = RetryConfig{};
  c.temperature = 0.7F;
  c.max_tokens = 8192;
  EXPECT_EQ(debug_string(c),
            R"(LlmConfig { provider: "openai", model: "gpt-4o", api_key: [REDACTED], )"
            R"(base_url: Some("https://[REDACTED]@h.test/v1"), retry_config: Some(RetryConfig { )"
            R"(retryable_statuses: [429, 500, 502, 503, 529], initial_delay_ms: 1000, )"
            R"(max_delay_ms: 30000, max_retries: 3 }), temperature: Some(0.7), )"
            R"(disable_temperature: false, max_tokens: Some(8192), thinking_budget: None })");
  const RetryConfig r;
  EXPECT_TRUE(r.is_retryable_status(529));
  EXPECT_FALSE(r.is_retryable_status(501));
}

}  // namespace
}  // namespace ovrin::code
