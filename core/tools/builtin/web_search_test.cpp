/*
 * Tests the web_search tool against fixture engines injected through the factory, so no network is
 * used. Each case calls execute synchronously and checks the refusals, exact text and JSON output,
 * the limit and timeout handling, duplicate merging and config-driven engine skipping. The factory
 * records every id it is asked for, so a test can see which engines were built. A separate test
 * checks is_proxy_address.
 */
#include "core/tools/builtin/web_search.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::run;

// Builds a hit with only url, title and content set; engines and score are left for the search to
// fill.
search::SearchResult hit(std::string url, std::string title, std::string content) {
  search::SearchResult r;
  r.url = std::move(url);
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

// Answers with fixed hits, or never; identity from the real engine tables.
class FixtureEngine final : public search::SearchEngine {
 public:
  // When hang is true the search sleeps an hour, so only the tool's timeout can end it; otherwise
  // it returns its fixed hits.
  FixtureEngine(search::EngineConfig config, std::vector<search::SearchResult> hits, bool hang)
      : config_(std::move(config)), hits_(std::move(hits)), hang_(hang) {}
  const search::EngineConfig& config() const override { return config_; }
  rt::Task<Result<std::vector<search::SearchResult>, search::SearchError>> search(
      std::shared_ptr<const search::SearchQuery>, rt::CancellationToken) const override {
    return answer(hits_, hang_);
  }

 private:
  // answer is static and takes copies, so the returned task refers to nothing in the engine
  // object.
  static rt::Task<Result<std::vector<search::SearchResult>, search::SearchError>> answer(
      std::vector<search::SearchResult> hits, bool hang) {
    if (hang) co_await rt::sleep(std::chrono::hours(1));
    co_return hits;
  }
  search::EngineConfig config_;
  std::vector<search::SearchResult> hits_;
  bool hang_;
};

class WebSearchToolTest : public ::testing::Test {
 protected:
  // The factory records each id it is asked for under mu_ before deciding, so asked() reflects
  // every id that reached it.
  WebSearchToolTest()
      : tool_([this](std::string_view id)
                  -> std::optional<Result<search::EngineHandle, std::string>> {
          {
            std::lock_guard lk(mu_);
            asked_.emplace_back(id);
          }
          search::EngineConfig wiki{"Wikipedia", "wiki", {search::SearchCategory::kGeneral},
                                    1.2, 5, true};
          search::EngineConfig ddg{"DuckDuckGo", "ddg", {search::SearchCategory::kGeneral},
                                   1.0, 5, true};
          // wiki and ddg both return a Shared page whose URLs differ only in scheme, letter case
          // and trailing slash; the tests expect them merged into one hit.
          if (id == "wiki") {
            return search::EngineHandle(std::make_shared<FixtureEngine>(
                wiki,
                std::vector{hit("https://en.wikipedia.org/wiki/Rust", "Rust", "A language"),
                            hit("https://shared.test/", "Shared", "from wiki")},
                false));
          }
          if (id == "ddg") {
            return search::EngineHandle(std::make_shared<FixtureEngine>(
                ddg, std::vector{hit("http://Shared.test", "Shared page", "from ddg"),
                                 hit("https://ddg.test/ü", "Ünïcode \"q\"", "tab\there")},
                false));
          }
          // brave has no hits and hangs, so it exercises the timeout and the error list.
          if (id == "brave") {
            return search::EngineHandle(std::make_shared<FixtureEngine>(
                search::EngineConfig{"Brave", "brave", {search::SearchCategory::kGeneral}, 1.0, 5,
                                     true},
                std::vector<search::SearchResult>{}, true));
          }
          // 360 and so360 return 60 hits, more than the cap of 50, to test the limits.
          if (id == "360" || id == "so360") {
            std::vector<search::SearchResult> many;
            for (int i = 0; i < 60; ++i) {
              many.push_back(hit("https://many.test/" + std::to_string(i), "m", "c"));
            }
            return search::EngineHandle(std::make_shared<FixtureEngine>(
                search::EngineConfig{"360 Search", "360", {search::SearchCategory::kGeneral}, 1.0,
                                     5, true},
                std::move(many), false));
          }
          // Only "sogou" gets here, since known_engine keeps every other id away from the factory;
          // it plays an engine that cannot be built.
          return unexpected(std::string("Failed to create HTTP client: x"));
        }) {}

  // Runs the task to completion and expects a value; a failed Result gives an empty ToolOutput so
  // the checks that follow report the mismatch.
  ToolOutput call(std::string_view args, std::optional<SearchConfig> config = std::nullopt) {
    ToolContext ctx;
    ctx.search_config = std::move(config);
    auto r = run(tool_.execute(*json::parse(args), ctx));
    EXPECT_TRUE(r);
    return r ? *r : ToolOutput{};
  }

  // Returns and clears the recorded ids, so each call in a loop sees only its own.
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return std::exchange(asked_, {});
  }

  // mu_ and asked_ are declared before tool_, so they are built before the factory lambda and
  // outlive it.
  std::mutex mu_;
  std::vector<std::string> asked_;
  WebSearchTool tool_;
};

TEST_F(WebSearchToolTest, Identity) {
  EXPECT_EQ(tool_.name(), "web_search");
  EXPECT_EQ(tool_.description(),
            "Search the web using multiple search engines. Aggregates results from multiple "
            "engines (DuckDuckGo, Wikipedia, Brave, Sogou, 360, etc.). Supports proxy "
            "configuration for anti-crawler protection. Returns deduplicated and ranked "
            "results.");
}

// These cases cover a missing or non-string query, a blank query, a wrongly cased id, empty
// engines text and an engine that cannot be built.
TEST_F(WebSearchToolTest, Refusals) {
  struct Case {
    const char* args;
    const char* content;
  };
  const Case cases[] = {
      {"{}", "query parameter is required"},
      {R"({"query":5})", "query parameter is required"},
      {R"({"query":" \t "})", "query must not be empty"},
      {R"({"query":"q","engines":"DDG"})", "No valid engines found in: DDG"},
      {R"({"query":"q","engines":""})", "No valid engines found in: "},
      {R"({"query":"q","engines":"sogou"})", "No valid engines found in: sogou"},  // unbuildable
  };
  for (const Case& c : cases) {
    ToolOutput out = call(c.args);
    EXPECT_FALSE(out.success) << c.args;
    EXPECT_EQ(out.content, c.content) << c.args;
  }
}

TEST_F(WebSearchToolTest, TextGolden) {
  // The pieces are trimmed, and the empty and unknown ones are never asked for. The query keeps
  // its spaces in the header.
  ToolOutput out = call(R"({"query":"  rust ","engines":" wiki , ddg,,nope"})");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(asked(), (std::vector<std::string>{"wiki", "ddg"}));
  // The elapsed time is the machine's; everything else is fixed.
  EXPECT_EQ(std::regex_replace(out.content, std::regex(R"(, \d+ms\):)"), ", 0ms):"),
            "Search results for \"  rust \" (3 results, 0ms):\n\n"
            "1. Shared page\n   URL: https://shared.test/\n   from wiki\n"
            "   (via DuckDuckGo, Wikipedia)\n\n"
            "2. Rust\n   URL: https://en.wikipedia.org/wiki/Rust\n   A language\n"
            "   (via Wikipedia)\n\n"
            "3. Ünïcode \"q\"\n   URL: https://ddg.test/ü\n   tab\there\n   (via DuckDuckGo)\n\n");
}

TEST_F(WebSearchToolTest, JsonGolden) {
  // With ddg listed first, the merged hit carries ddg's URL instead, and limit 2 cuts the list to
  // two.
  ToolOutput out = call(R"({"query":"rust","engines":"ddg,wiki","limit":2,"format":"json"})");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, R"([
  {
    "content": "from wiki",
    "engines": [
      "DuckDuckGo",
      "Wikipedia"
    ],
    "score": 3.5999999999999996,
    "title": "Shared page",
    "url": "http://Shared.test"
  },
  {
    "content": "A language",
    "engines": [
      "Wikipedia"
    ],
    "score": 1.2,
    "title": "Rust",
    "url": "https://en.wikipedia.org/wiki/Rust"
  }
])");
  // An integral score keeps its point.
  ToolOutput one = call(R"({"query":"rust","engines":"ddg","limit":1,"format":"json"})");
  // A score of 1.0 must serialize as "1.0", not as "1".
  EXPECT_NE(one.content.find(R"("score": 1.0,)"), std::string::npos) << one.content;
}

TEST_F(WebSearchToolTest, LimitsAndDuplicates) {
  struct Case {
    const char* args;
    std::size_t shown;
  };
  // Defaults and caps: no limit gives 10, 100 gives 50, and a string, negative or fractional limit
  // falls back to 10.
  const Case cases[] = {
      {R"({"query":"q","engines":"360"})", 10},
      {R"({"query":"q","engines":"360","limit":100})", 50},
      {R"({"query":"q","engines":"360","limit":"5"})", 10},
      {R"({"query":"q","engines":"360","limit":-1})", 10},
      {R"({"query":"q","engines":"360","limit":2.5})", 10},
      {R"({"query":"q","engines":"so360","limit":3})", 3},
  };
  for (const Case& c : cases) {
    ToolOutput out = call(c.args);
    EXPECT_NE(out.content.find("(" + std::to_string(c.shown) + " results"), std::string::npos)
        << c.args;
  }
  // Limit 0 leaves no hits, which is reported as a success with the no-results text.
  ToolOutput none = call(R"({"query":"q","engines":"360","limit":0})");
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.content, "No results found for query: \"q\"");
  // Twice the same engine: each shared hit gets two positions and one name.
  ToolOutput twice = call(R"({"query":"q","engines":"wiki,wiki","format":"json"})");
  auto v = json::parse(twice.content);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0]["score"], json::Value(2.4));
  EXPECT_EQ((*v)[0]["engines"], json::Value::array({"Wikipedia"}));
}

TEST_F(WebSearchToolTest, TimedOutEngineIsListedAfterTheHits) {
  // brave hangs, so after one second the only output is the no-results line followed by its
  // timeout, under the engine's display name.
  ToolOutput out = call(R"({"query":"q","engines":"brave","timeout":1})");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, "No results found for query: \"q\"\nEngine errors:\n  - Brave: timed out\n");
  ToolOutput json = call(R"({"query":"q","engines":"brave,wiki","timeout":1,"format":"json"})");
  // JSON output omits engine errors, while "JSON" in capitals falls back to text and keeps them at
  // the end.
  EXPECT_EQ(json.content.find("Engine errors"), std::string::npos);
  ToolOutput text = call(R"({"query":"q","engines":"brave,wiki","timeout":1,"format":"JSON"})");
  EXPECT_TRUE(text.content.ends_with("\nEngine errors:\n  - Brave: timed out\n"));
}

TEST_F(WebSearchToolTest, DefaultEnginesFromTheConfiguration) {
  // Builds a SearchConfig holding only an engine map.
  auto config = [](std::map<std::string, SearchEngineConfig> engines) {
    SearchConfig c;
    c.engine = std::move(engines);
    return c;
  };
  SearchEngineConfig off;
  off.enabled = false;
  struct Case {
    const char* args;
    std::optional<SearchConfig> config;
    std::vector<std::string> asked;
    const char* refusal;
    std::vector<std::string> logged;  // what the search logged of its engines
  };
  // The default list names every configured engine; a disabled one is skipped by name.
  const Case cases[] = {
      {R"({"query":"q"})", std::nullopt, {"ddg", "wiki"}, nullptr, {}},
      {R"({"query":"q"})", config({}), {"ddg", "wiki"}, nullptr, {}},
      {R"({"query":"q"})", config({{"wiki", {}}, {"ddg", off}}), {"wiki"}, nullptr,
       {"Skipping disabled engine: ddg"}},
      {R"({"query":"q","engines":"ddg,wiki"})", config({{"ddg", off}}), {"wiki"}, nullptr,
       {"Skipping disabled engine: ddg"}},
      {R"({"query":"q","engines":"ddg"})", config({{"ddg", off}}), {}, "No valid engines found in: ddg",
       {"Skipping disabled engine: ddg"}},
      {R"({"query":"q"})", config({{"ddg", off}}), {}, "No valid engines found in: ddg",
       {"Skipping disabled engine: ddg"}},
      {R"({"query":"q"})", config({{"wiki", off}, {"ddg", off}}), {},
       "No valid engines found in: ddg,wiki",
       {"Skipping disabled engine: ddg", "Skipping disabled engine: wiki"}},
  };
  for (const Case& c : cases) {
    // The sink captures log events during this one call; only the skip and unknown-engine messages
    // are compared.
    log::CaptureSink sink;
    ToolOutput out = call(c.args, c.config);
    EXPECT_EQ(asked(), c.asked) << c.args;
    if (c.refusal) {
      EXPECT_EQ(out.content, c.refusal) << c.args;
    }
    std::vector<std::string> logged;
    for (const log::Event& e : sink.events()) {
      if (e.message.starts_with("Skipping") || e.message.starts_with("Unknown")) {
        logged.push_back(e.message);
      }
    }
    EXPECT_EQ(logged, c.logged) << c.args;
  }
}

TEST(ProxyAddress, Reading) {
  // These cases cover a scheme prefix, a '+' port, the 65535 boundary, a missing or non-digit
  // port, an uppercase scheme and a bracketed IPv6 host.
  const std::pair<const char*, bool> cases[] = {
      {"socks5://127.0.0.1:1080", true}, {"http://h:8080", true},  {"https://h:+443", true},
      {"h:65535", true},                 {"h:65536", false},       {"h", false},
      {"h:", false},                     {"h:8o", false},          {"SOCKS5://h:1", true},
      {"[::1]:80", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_proxy_address(text), ok) << text;
}

}  // namespace
}  // namespace ovrin::code
