/*
 * Tests the result-page engines and the Wikipedia engine. They cover percent coding, per-engine
 * URL building for page, safe search and time range, DuckDuckGo redirect unwrapping, and parsing
 * of saved pages read from the directory named by OVRIN_TEST_DATA. They also cover HtmlEngine
 * wiring through a fake fetcher, and Wikipedia's URL, article path, snippet and reply decoding.
 * Hits are compared as url/title/content triples, and each parsed hit is also checked to arrive
 * with no ranking data.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/runtime/test_support.hpp"
#include "search/html_engine.hpp"
#include "search/wikipedia.hpp"

namespace ovrin::search {
namespace {

using rt::testing::run;

// Problems are reported as non-fatal expectations, so a missing data directory fails the test
// rather than crashing it. The file is read in binary mode so its bytes reach the parser
// unchanged.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(root, nullptr) << "OVRIN_TEST_DATA is not set";
  if (root == nullptr) return {};
  std::ifstream in(std::string(root) + "/search/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The defaulted == compares the three strings member by member.
struct Hit {
  std::string url, title, content;
  bool operator==(const Hit&) const = default;
};

// Lets gtest print a differing hit in a readable form.
std::ostream& operator<<(std::ostream& o, const Hit& h) {
  return o << "{" << h.url << " | " << h.title << " | " << h.content << "}";
}

std::vector<Hit> hits_of(const std::vector<SearchResult>& results) {
  std::vector<Hit> out;
  for (const auto& r : results) {
    // Parsers must leave positions, engines and score unset: empty, empty and 0.0.
    EXPECT_TRUE(r.positions.empty() && r.engines.empty() && r.score == 0.0);
    out.push_back({r.url, r.title, r.content});
  }
  return out;
}

// Space becomes %20 (not +), '+' and '&' are escaped, and 'ä' is encoded as its two UTF-8 bytes.
// Letters, digits and -._~ stay as they are. Decoding accepts lowercase hex (%2f gives /) and
// keeps malformed "%zz", truncated "%4+" and a trailing "%" literally.
TEST(PercentCoding, EncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(percent_encode("a+b & c"), "a%2Bb%20%26%20c");
  EXPECT_EQ(percent_encode("  x"), "%20%20x");
  EXPECT_EQ(percent_encode("ä-._~Z9"), "%C3%A4-._~Z9");
  EXPECT_EQ(percent_decode("%41%2f%zz%4+%"), "A/%zz%4+%");
}

TEST(UrlBuilders, EngineByPageSafeSearchAndTimeRange) {
  struct Case {
    std::uint32_t page;
    SafeSearch safe;
    std::optional<TimeRange> range;
    const char* ddg;
    const char* brave;
    const char* sogou;
    const char* so360;
  };
  // Page 2 gives DuckDuckGo s=30, which is (2-1)*30, Brave offset=1, Sogou page=2 and 360 pn=2;
  // page 1 adds none of these. Only DuckDuckGo and Brave carry safe search, and only DuckDuckGo
  // carries the time range, as df= plus one letter.
  const Case cases[] = {
      {1, SafeSearch::kOff, std::nullopt, "/html/?q=red%20apple", "/search?q=red%20apple",
       "/web?query=red%20apple", "/s?q=red%20apple"},
      {2, SafeSearch::kModerate, TimeRange::kWeek, "/html/?q=red%20apple&s=30&kp=-1&df=w",
       "/search?q=red%20apple&offset=1&safesearch=moderate", "/web?query=red%20apple&page=2",
       "/s?q=red%20apple&pn=2"},
      {3, SafeSearch::kStrict, TimeRange::kDay, "/html/?q=red%20apple&s=60&kp=1&df=d",
       "/search?q=red%20apple&offset=2&safesearch=strict", "/web?query=red%20apple&page=3",
       "/s?q=red%20apple&pn=3"},
      {1, SafeSearch::kOff, TimeRange::kMonth, "/html/?q=red%20apple&df=m",
       "/search?q=red%20apple", "/web?query=red%20apple", "/s?q=red%20apple"},
      {1, SafeSearch::kOff, TimeRange::kYear, "/html/?q=red%20apple&df=y",
       "/search?q=red%20apple", "/web?query=red%20apple", "/s?q=red%20apple"},
  };
  for (const Case& c : cases) {
    SearchQuery q("red apple");
    q.page = c.page;
    q.safe_search = c.safe;
    q.time_range = c.range;
    EXPECT_EQ(DuckDuckGoParser().build_url(q), "https://html.duckduckgo.com" + std::string(c.ddg));
    EXPECT_EQ(BraveParser().build_url(q), "https://search.brave.com" + std::string(c.brave));
    EXPECT_EQ(SogouParser().build_url(q), "https://www.sogou.com" + std::string(c.sogou));
    EXPECT_EQ(Search360Parser().build_url(q), "https://www.so.com" + std::string(c.so360));
  }
}

TEST(DuckDuckGoLink, RedirectRule) {
  // A non-redirect href is returned unchanged, and the uddg value is percent-decoded. A decoded
  // target that is itself a redirect is unwrapped again. A target that decodes to invalid UTF-8
  // keeps the whole href. Without uddg the href is cut at '&', '+' is not turned into a space, and
  // other hosts are left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"https://site/", "https://site/"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite%2Fa%3Fb%3D1&rut=abc", "https://site/a?b=1"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite%2F%3Fa%3D1%26b%3D2&rut=x",
       "https://site/?a=1&b=2"},
      {"//duckduckgo.com/l/?uddg=//duckduckgo.com/l/?uddg=https%3A%2F%2Fx", "https://x"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fbad%FF", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fbad%FF"},
      {"//duckduckgo.com/l/?other=1&b", "//duckduckgo.com/l/?other=1"},
      {"//duckduckgo.com/l/?uddg=a+b%2", "a+b%2"},
      {"//elsewhere.com/l/?uddg=x", "//elsewhere.com/l/?uddg=x"},
  };
  for (const auto& [href, link] : cases) EXPECT_EQ(duckduckgo_link(href), link) << href;
}

TEST(ResultPages, FixturePerEngine) {
  struct Case {
    const char* file;
    std::shared_ptr<const ResultPageParser> parser;
    std::vector<Hit> hits;
  };
  const auto ddg = std::make_shared<DuckDuckGoParser>();
  // The DuckDuckGo page keeps the bad-bytes link as is and keeps the repeated direct link, so
  // parsers do not remove duplicates.
  const Case cases[] = {
      {"ddg.html", ddg,
       {{"https://site.test/a?b=1", "Foo bar", "A snippet & more"},
        {"https://direct.test/", "Direct link", ""},
        {"https://site.test/?a=1&b=2", "Encoded ampersand", "kept whole"},
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fbad%FF", "Bad bytes", ""},
        {"https://direct.test/", "Direct link again", ""}}},
      {"brave.html", std::make_shared<BraveParser>(),
       {{"https://first.test/page", "First \"title\"", "The first description."},
        {"http://second.test/", "Second", "Second description"}}},
      {"sogou.html", std::make_shared<SogouParser>(),
       {{"https://www.sogou.com/link?url=abc", "相对 链接", "Sogou snippet one"},
        {"https://cdn.test/x", "Protocol relative", "second"},
        {"http://site.test/", "Absolute", "third"}}},
      {"360.html", std::make_shared<Search360Parser>(),
       {{"https://real.test/a", "Real target", "First description"},
        {"https://plain.test/", "Plain href", "Rich snippet"}}},
  };
  for (const Case& c : cases) {
    auto r = c.parser->parse(fixture(c.file));
    ASSERT_TRUE(r) << c.file;
    EXPECT_EQ(hits_of(*r), c.hits) << c.file;
  }
  for (const auto& parser : std::vector<std::shared_ptr<const ResultPageParser>>{
           ddg, std::make_shared<BraveParser>(), std::make_shared<SogouParser>(),
           std::make_shared<Search360Parser>()}) {
    // For every parser, error and empty pages still parse successfully, just with zero hits.
    for (const char* page : {"error.html", "empty.html"}) {
      auto r = parser->parse(fixture(page));
      ASSERT_TRUE(r) << page;
      EXPECT_TRUE(r->empty()) << page;
    }
    // A page past the nesting guard has no hits.
    std::string deep = "<div class=result><h2 class=result__title><a href=https://x>t</a></h2>";
    // The 2000 unclosed divs nest the result past the guard; parsing still succeeds but yields
    // nothing.
    for (int i = 0; i < 2000; ++i) deep += "<div>";
    auto r = parser->parse(deep);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
}

// A fetcher that serves one fixed page (or error) and records the URL asked for.
class FixedFetcher final : public PageFetcher {
 public:
  // fetch is const, so the asked-for URL goes into a mutable member; every call answers with a
  // copy of the same page or error.
  explicit FixedFetcher(Result<std::string, SearchError> page) : page_(std::move(page)) {}
  rt::Task<Result<std::string, SearchError>> fetch(std::string url,
                                                   rt::CancellationToken) const override {
    asked = url;
    return answer(page_);
  }
  mutable std::string asked;

 private:
  // Static and taking the result by value, so the coroutine frame holds its own copy and never
  // refers back to the fetcher.
  static rt::Task<Result<std::string, SearchError>> answer(Result<std::string, SearchError> p) {
    co_return p;
  }
  Result<std::string, SearchError> page_;
};

TEST(HtmlEngine, FetchesTheBuiltUrlAndParsesThePage) {
  auto fetcher = std::make_shared<FixedFetcher>(fixture("360.html"));
  HtmlEngine e(search360_config(), fetcher, std::make_shared<Search360Parser>());
  EXPECT_EQ(e.name(), "360 Search");
  EXPECT_EQ(e.shortcut(), "360");
  EXPECT_EQ(e.weight(), 1.0);
  EXPECT_TRUE(e.is_enabled());
  auto r = run(e.search(std::make_shared<SearchQuery>("a b"), {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  // The space in "a b" is sent as %20, and 360 adds no page or safe-search parameters on page 1.
  EXPECT_EQ(fetcher->asked, "https://www.so.com/s?q=a%20b");

  auto failing = std::make_shared<FixedFetcher>(
      unexpected(SearchError::http("error sending request for url (u)")));
  HtmlEngine f(duckduckgo_config(), failing, std::make_shared<DuckDuckGoParser>());
  auto err = run(f.search(std::make_shared<SearchQuery>("x"), {}));
  ASSERT_FALSE(err);
  // The fetcher's error reaches the caller unchanged, with the "HTTP request failed: " prefix from
  // SearchError::http.
  EXPECT_EQ(err.error().message(), "HTTP request failed: error sending request for url (u)");
}

TEST(Wikipedia, RequestUrlAndArticlePaths) {
  // No fetcher is given; URL building and the config accessors do not need one.
  WikipediaEngine e(nullptr);
  EXPECT_EQ(e.name(), "Wikipedia");
  EXPECT_EQ(e.shortcut(), "wiki");
  EXPECT_EQ(e.weight(), 1.2);
  SearchQuery q("a b&c");
  const std::string base =
      "https://en.wikipedia.org/w/api.php?action=query&list=search&srsearch=a%20b%26c"
      "&format=json&srlimit=10";
  EXPECT_EQ(e.build_url(q), base);
  // Page 0 is treated like page 1, with no offset. Page 3 gives sroffset=20, which is (3-1)*10,
  // matching srlimit=10.
  q.page = 0;
  EXPECT_EQ(e.build_url(q), base);
  q.page = 3;
  EXPECT_EQ(e.build_url(q), base + "&sroffset=20");

  // Spaces become underscores. '#', '%', '?', '&' and non-ASCII bytes are percent-encoded, while /
  // : ; @ $ ! * , ~ stay literal.
  const std::pair<const char*, const char*> paths[] = {
      {"Hash table (data structure)", "/wiki/Hash_table_(data_structure)"},
      {"C#", "/wiki/C%23"},
      {"100%", "/wiki/100%25"},
      {"Café", "/wiki/Caf%C3%A9"},
      {"AC/DC: a;b@c$!*,~", "/wiki/AC/DC:_a;b@c$!*,~"},
      {"What? & why", "/wiki/What%3F_%26_why"},
  };
  for (const auto& [title, path] : paths) EXPECT_EQ(article_path(title), path) << title;

  // Tags are removed, entities are left undecoded, and a stray '>' is dropped. An unclosed '<'
  // drops the rest of the text, and surrounding spaces are kept.
  const std::pair<const char*, const char*> snippets[] = {
      {"a <span class=\"searchmatch\">b</span> c", "a b c"},
      {"x > y", "x  y"},
      {"&quot;q&quot;", "&quot;q&quot;"},
      {"a < b", "a "},
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& [in, out] : snippets) EXPECT_EQ(strip_tags(in), out) << in;
}

TEST(Wikipedia, Replies) {
  const std::string url = "https://en.wikipedia.org/w/api.php?x";
  const std::string decoding = "HTTP request failed: error decoding response body for url (" +
                               url + ")";
  struct Case {
    const char* body;
    std::optional<std::vector<Hit>> hits;  // none: the decoding failure
  };
  // An error object, a null query or an empty search list gives zero hits, and extra fields are
  // ignored. A missing list, a missing, negative or fractional pageid, a duplicate key, a wrongly
  // typed title, trailing text, non-JSON or an empty body each give the decoding error naming the
  // URL.
  const Case cases[] = {
      {R"({"batchcomplete":"","query":{"searchinfo":{"totalhits":2},"search":[
          {"ns":0,"title":"Hash table","pageid":13833,"snippet":"A <b>hash</b> table"},
          {"title":"C#","pageid":2,"snippet":"lang","extra":[1,2]}]}})",
       std::vector<Hit>{{"https://en.wikipedia.org/wiki/Hash_table", "Hash table", "A hash table"},
                        {"https://en.wikipedia.org/wiki/C%23", "C#", "lang"}}},
      {R"({"error":{"code":"x"}})", std::vector<Hit>{}},
      {R"({"query":null})", std::vector<Hit>{}},
      {R"( {"query":{"search":[]}} )", std::vector<Hit>{}},
      {R"({"query":{}})", std::nullopt},
      {R"({"query":{"search":[{"title":"a","snippet":"b"}]}})", std::nullopt},
      {R"({"query":{"search":[{"title":"a","snippet":"b","pageid":-1}]}})", std::nullopt},
      {R"({"query":{"search":[{"title":"a","snippet":"b","pageid":1.5}]}})", std::nullopt},
      {R"({"query":{"search":[{"title":"a","title":"b","snippet":"b","pageid":1}]}})",
       std::nullopt},
      {R"({"query":{"search":[{"title":1,"snippet":"b","pageid":1}]}})", std::nullopt},
      {R"({"query":{"search":[]}} x)", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = WikipediaEngine::read_reply(c.body, "en.wikipedia.org", url);
    if (c.hits) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(hits_of(*r), *c.hits) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), decoding) << c.body;
    }
  }
}

}  // namespace
}  // namespace ovrin::search
