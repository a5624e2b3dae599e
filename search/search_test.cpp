/*
 * Tests the URL normaliser and the merge against fixed tables, and whole searches against
 * FakeEngine instances that answer with set hits, an error, or not at all. Each Search test builds
 * its own Search, adds engines in a chosen order and drives searches through run, using a
 * FakeClock where time must stand still or be stepped. The engines' atomic calls and abandoned
 * counters show which engines were asked and which answers were torn down before finishing.
 */
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/test_support.hpp"

namespace ovrin::search {
namespace {

using rt::testing::run;

// Only the text fields are set; positions, engines and score stay empty for the merge to fill.
SearchResult hit(std::string url, std::string title = "t", std::string content = "c") {
  SearchResult r;
  r.url = std::move(url);
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

// An engine that answers with fixed hits, an error, or never (until cancelled).
class FakeEngine final : public SearchEngine {
 public:
  // kHits answers at once with `hits`, kError with an HTTP error, and kHang sleeps an hour, so
  // only a time limit or an abort ends it in a test.
  enum class Mode { kHits, kError, kHang };

  // Category General, an engine limit of 5 seconds, enabled.
  FakeEngine(std::string name, std::string shortcut, double weight = 1.0)
      : config_{std::move(name), std::move(shortcut), {SearchCategory::kGeneral}, weight, 5, true} {}

  const EngineConfig& config() const override { return config_; }
  rt::Task<Result<std::vector<SearchResult>, SearchError>> search(
      std::shared_ptr<const SearchQuery>, rt::CancellationToken) const override {
    return answer(this);
  }

  EngineConfig config_;
  Mode mode = Mode::kHits;
  std::vector<SearchResult> hits;
  // Bumped at the start of every answer, before any suspension, so a hanging engine counts as
  // asked as soon as it starts.
  mutable std::atomic<int> calls{0};
  // Counts answers whose frame was destroyed without passing a finishing branch, as a timed-out or
  // aborted hang.
  mutable std::atomic<int> abandoned{0};

 private:
  // The guard lives in the coroutine frame, so its destructor runs when the frame is destroyed;
  // the kHits and kError branches set done just before finishing, while the kHang branch never
  // does, so destroying a sleeping hang is counted.
  struct CountOnExit {
    const FakeEngine* e;
    bool done = false;
    ~CountOnExit() {
      if (!done) e->abandoned.fetch_add(1);
    }
  };
  // Takes the engine by pointer, so the engine must outlive the returned task.
  static rt::Task<Result<std::vector<SearchResult>, SearchError>> answer(const FakeEngine* e) {
    e->calls.fetch_add(1);
    CountOnExit guard{e};
    switch (e->mode) {
      case Mode::kHits:
        guard.done = true;
        co_return e->hits;
      case Mode::kError:
        guard.done = true;
        co_return unexpected(SearchError::http("error sending request for url (x)"));
      case Mode::kHang:
        co_await rt::sleep(std::chrono::hours(1));
        co_return std::vector<SearchResult>{};
    }
    // Reached only if mode holds a value outside the enum.
    co_return std::vector<SearchResult>{};
  }
};

// Defaults to no hits and weight 1.0; tests change mode, hits or config_ afterwards.
std::shared_ptr<FakeEngine> engine(std::string name, std::string shortcut,
                                   std::vector<SearchResult> hits = {}, double weight = 1.0) {
  auto e = std::make_shared<FakeEngine>(std::move(name), std::move(shortcut), weight);
  e->hits = std::move(hits);
  return e;
}

std::shared_ptr<const SearchQuery> query(std::string text) {
  return std::make_shared<const SearchQuery>(std::move(text));
}

TEST(NormalizeUrl, RemovesSchemesAndSlashesThenLowerCases) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.COM/a/", "example.com/a"},
      {"http://example.com/a", "example.com/a"},
      {"https://http://x//", "x"},
      {"https://https://x", "x"},
      {"HTTPS://X", "https://x"},
      {"https://www.x.org/?q=1#F", "www.x.org/?q=1#f"},
      {"https://ÉTÉ.fr", "été.fr"},
      {"///", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_url(in), out) << in;
}

TEST(Merge, ScoresAndJoinsByNormalisedUrl) {
  const std::map<std::string, double> weights = {{"DuckDuckGo", 1.0}, {"Wikipedia", 1.2}};
  auto merged = Search::merge_results(
      weights, {{"DuckDuckGo", {hit("https://a.org/x", "A", "short"), hit("https://www.b.org"),
                                hit("HTTPS://C.org"), hit("https://q.org/?a=1")}},
                {"Wikipedia", {hit("http://A.org/x/", "A", "longer text"), hit("https://b.org"),
                               hit("https://c.org"), hit("https://q.org/?a=2")}}});
  ASSERT_EQ(merged.results.size(), 7u);
  const SearchResult& a = merged.results[0];
  // The merged hit keeps the spelling of its first listing.
  EXPECT_EQ(a.url, "https://a.org/x");
  EXPECT_EQ(a.score, 4.8);  // listed first by both: 2.4 / 1 + 2.4 / 1
  EXPECT_EQ(a.positions, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(a.engines, (std::set<std::string>{"DuckDuckGo", "Wikipedia"}));
  EXPECT_EQ(a.title, "A");  // equal length keeps the stored text
  // The longer content from the second list replaces the shorter one stored first.
  EXPECT_EQ(a.content, "longer text");
  // "www." and different queries stay apart; a capital scheme is not removed.
  std::vector<std::string> urls;
  for (const auto& r : merged.results) urls.push_back(r.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a.org/x", "https://b.org",
                                            "https://www.b.org", "https://c.org", "HTTPS://C.org",
                                            "https://q.org/?a=2", "https://q.org/?a=1"}));
  EXPECT_TRUE(merged.errors.empty());
  // The merge alone measures no time.
  EXPECT_EQ(merged.search_time_ms, 0u);
}

TEST(Merge, ScoreTable) {
  struct Case {
    const char* name;
    std::vector<Search::EngineHits> lists;
    double score;
    std::vector<std::uint32_t> positions;
    std::size_t engines;
  };
  const std::map<std::string, double> weights = {{"DuckDuckGo", 1.0}, {"Wikipedia", 1.2}};
  // "U/" normalises to "u", so one engine listing it twice yields one merged hit with two
  // positions; the one-engine cases show a listing at position p adding weight / p, and "Other" is
  // missing from the table, so it weighs 1.
  const Case cases[] = {
      {"first and third", {{"DuckDuckGo", {hit("u")}}, {"Wikipedia", {hit("x"), hit("y"), hit("u")}}},
       3.1999999999999997, {1, 3}, 2},
      {"one engine twice", {{"Wikipedia", {hit("u"), hit("U/")}}}, 1.2 / 1 + 1.2 / 2, {1, 2}, 1},
      {"unknown engine weighs 1", {{"Other", {hit("x"), hit("u")}}}, 0.5, {2}, 1},
  };
  for (const Case& c : cases) {
    auto merged = Search::merge_results(weights, c.lists);
    // Looked up by normalised URL, since the stored url may be any spelling that joined.
    const SearchResult* u = nullptr;
    for (const auto& r : merged.results) {
      if (normalize_url(r.url) == "u") u = &r;
    }
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_EQ(u->score, c.score) << c.name;
    EXPECT_EQ(u->positions, c.positions) << c.name;
    EXPECT_EQ(u->engines.size(), c.engines) << c.name;
  }
}

TEST(Merge, TiesKeepFirstListingOrder) {
  // With no weights all three hits are first in their lists and tie, so the sort must keep the
  // order of first listing.
  auto merged = Search::merge_results({}, {{"A", {hit("1")}}, {"B", {hit("2")}}, {"C", {hit("3")}}});
  ASSERT_EQ(merged.results.size(), 3u);
  EXPECT_EQ(merged.results[0].url, "1");
  EXPECT_EQ(merged.results[1].url, "2");
  EXPECT_EQ(merged.results[2].url, "3");
}

TEST(Search, SelectsEngines) {
  auto clock = std::make_shared<time::FakeClock>();
  Search s(clock);
  auto ddg = engine("DuckDuckGo", "ddg");
  auto wiki = engine("Wikipedia", "wiki");
  auto off = engine("Off", "off");
  // A disabled engine is never selected, not even when named by its shortcut.
  off->config_.enabled = false;
  s.add_engine(ddg);
  s.add_engine(wiki);
  s.add_engine(off);
  auto names = [&](const SearchQuery& q) {
    std::vector<std::string> out;
    for (const auto& e : s.available_engines(q)) out.push_back(e->name());
    return out;
  };
  SearchQuery q("x");
  EXPECT_EQ(names(q), (std::vector<std::string>{"DuckDuckGo", "Wikipedia"}));
  // Shortcuts match exactly: "DDG" does not select "ddg", and "off" names a disabled engine, so
  // only Wikipedia remains.
  q.engines = {"wiki", "off", "DDG"};
  EXPECT_EQ(names(q), (std::vector<std::string>{"Wikipedia"}));
  q.engines.clear();
  // With no shortcuts and no categories, nothing is selected.
  q.categories.clear();
  EXPECT_TRUE(names(q).empty());
}

TEST(Search, RefusesNoEnginesAndBlankQueries) {
  Search empty;
  // An empty engine list fails even for a usable query.
  auto none = run(empty.search(query("x"), {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No search engines configured");
  Search s;
  s.add_engine(engine("A", "a"));
  // A tab and the ideographic space U+3000 count as blank along with the plain space.
  auto blank = run(s.search(query(" \t\u3000"), {}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Invalid query: Query cannot be empty");
}

TEST(Search, CollectsHitsAndErrorsInEngineOrder) {
  auto clock = std::make_shared<time::FakeClock>();
  Search s(clock);
  auto good = engine("Good", "g", {hit("https://x"), hit("https://y")});
  auto bad = engine("Bad", "b");
  bad->mode = FakeEngine::Mode::kError;
  auto slow = engine("Slow", "s");
  slow->mode = FakeEngine::Mode::kHang;
  // Slow is added first, so its error comes before Bad's in the error list.
  s.add_engine(slow);
  s.add_engine(bad);
  s.add_engine(good);
  s.set_timeout(std::chrono::seconds(1));  // the smaller of this and the engine's 5 s
  auto r = run(s.search(query("q"), {}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[0].url, "https://x");
  EXPECT_EQ(r->errors, (std::vector<std::pair<std::string, std::string>>{
                           {"Slow", "timed out"},
                           {"Bad", "HTTP request failed: error sending request for url (x)"}}));
  EXPECT_EQ(r->search_time_ms, 0u);  // the fake clock stood still
  // The hanging answer was destroyed when its limit ran out.
  EXPECT_EQ(slow->abandoned.load(), 1);
  // A timeout counts as a health failure; Good's success keeps its count at zero.
  EXPECT_EQ(s.health("Slow")->consecutive_failures, 1u);
  EXPECT_EQ(s.health("Good")->consecutive_failures, 0u);
}

TEST(Search, ZeroTimeLimitTimesEveryEngineOut) {
  Search s;
  s.add_engine(engine("A", "a", {hit("u")}));
  // With a zero limit, even an engine that answers at once is timed out; the search still
  // succeeds, with one error.
  s.set_timeout(std::chrono::seconds(0));
  auto r = run(s.search(query("q"), {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->results.empty());
  EXPECT_EQ(r->errors.size(), 1u);
}

TEST(Search, HealthSuspendsAfterThreeFailuresThenProbation) {
  auto clock = std::make_shared<time::FakeClock>();
  Search s(clock);
  auto e = engine("E", "e", {hit("u")});
  e->mode = FakeEngine::Mode::kError;
  s.add_engine(e);
  // Each failing search still succeeds as a whole, with the error in its list.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(s.search(query("q"), {})));
  EXPECT_EQ(e->calls.load(), 3);
  // Suspended: not asked, and the search succeeds with nothing.
  auto skipped = run(s.search(query("q"), {}));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->results.empty());
  EXPECT_TRUE(skipped->errors.empty());
  EXPECT_EQ(e->calls.load(), 3);
  clock->advance(std::chrono::seconds(59));
  // At 59 seconds the suspension still holds.
  ASSERT_TRUE(run(s.search(query("q"), {})));
  EXPECT_EQ(e->calls.load(), 3);
  // On probation: asked again; one more failure suspends it at once.
  clock->advance(std::chrono::seconds(1));
  // At exactly 60 seconds it is asked again; the count stays at 3 instead of being reset, so this
  // fourth failure reaches the limit and suspends it again at once.
  ASSERT_TRUE(run(s.search(query("q"), {})));
  EXPECT_EQ(e->calls.load(), 4);
  EXPECT_EQ(s.health("E")->consecutive_failures, 4u);
  ASSERT_TRUE(run(s.search(query("q"), {})));
  EXPECT_EQ(e->calls.load(), 4);
  // After the next suspension a success makes it healthy.
  clock->advance(std::chrono::seconds(60));
  e->mode = FakeEngine::Mode::kHits;
  // The success resets the count and clears suspended_until.
  auto ok = run(s.search(query("q"), {}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->results.size(), 1u);
  EXPECT_EQ(s.health("E")->consecutive_failures, 0u);
  EXPECT_FALSE(s.health("E")->suspended_until.has_value());
}

TEST(Search, AbortingTheCallAbandonsEveryEngine) {
  Search s;
  std::vector<std::shared_ptr<FakeEngine>> hanging;
  for (const char* name : {"A", "B", "C"}) {
    hanging.push_back(engine(name, name));
    hanging.back()->mode = FakeEngine::Mode::kHang;
    s.add_engine(hanging.back());
  }
  // Spawned rather than run, so the test can abort the search while all three engines hang.
  auto handle = rt::spawn(s.search(query("q"), {}));
  // Waits until every engine has started before aborting, so each abandoned count reflects a
  // running answer.
  ASSERT_TRUE(rt::testing::eventually([&] {
    return hanging[0]->calls + hanging[1]->calls + hanging[2]->calls == 3;
  }));
  handle.abort();
  ASSERT_TRUE(rt::testing::eventually([&] {
    return hanging[0]->abandoned + hanging[1]->abandoned + hanging[2]->abandoned == 3;
  }));
}

}  // namespace
}  // namespace ovrin::search
