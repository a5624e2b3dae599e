/*
 * Tests the memory item builders, the relevance figure, the file and index codecs, the substring
 * search and the orderings, then drive FileMemoryStore on real temporary directories. The store
 * tests check what survives on disk: item files and index.json after stores, removals, clears,
 * prunes, failed steps, damaged indexes and planted links or FIFOs. Most store tests use the Dir
 * fixture, which gives each test a fresh directory and removes it afterwards. Tasks are driven to
 * completion with rt::block_on through run(), and each blocking form is checked against its async
 * form on the same data.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "memory/memory_store.hpp"
#include "memory/text_find.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/time/rfc3339.hpp"

namespace ovrin::memory {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Dereferences the parse result, so it expects RFC 3339 text that parses.
UtcTime at(std::string_view text) { return *time::parse_rfc3339(text); }
// The system clock cut to nanoseconds, the resolution UtcTime is built with here.
UtcTime now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drives a task to completion on the runtime and unwraps the outer result, recording a test
// failure when block_on answers none.
template <class T>
auto run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Each test gets its own directory from mkdtemp, so parallel runs never share a store.
class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovrin-memory-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opens through the async path; on failure the error chain is printed and nullptr is answered,
  // so callers must ASSERT on the pointer before use.
  std::shared_ptr<FileMemoryStore> open(const fs::path& d) {
    auto s = run(FileMemoryStore::open(d));
    EXPECT_TRUE(s) << s.error().chain();
    return s ? *s : nullptr;
  }
  // File names directly under a directory, not recursive, used to check that no temporary or stray
  // file was left.
  std::set<std::string> names(const fs::path& d) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename());
    return out;
  }
  fs::path dir_;
};

// An item with a chosen id and timestamp, overriding the fresh ones that create() gives;
// importance goes through with_importance, so it is clamped like any other.
MemoryItem item(std::string id, float importance, UtcTime ts, std::string content = "text") {
  MemoryItem m = MemoryItem::create(std::move(content)).with_importance(importance);
  m.id = std::move(id);
  m.timestamp = ts;
  return m;
}

TEST(MemoryItem, BuildersAndLowerCase) {
  // The upper-case sigma at the end of the word must lower to the final form, so lower-casing here
  // is not a per-character map.
  MemoryItem a = MemoryItem::create("ΣΊΣΥΦΟΣ HELLO");
  MemoryItem b = MemoryItem::create("x");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  // Ids are 36 characters and distinct, and timestamps never go backward between two creates.
  EXPECT_LE(a.timestamp, b.timestamp);
  EXPECT_EQ(a.importance, 0.5F);
  EXPECT_EQ(a.memory_type, MemoryType::Episodic);
  EXPECT_EQ(a.content_lower, "σίσυφος hello");  // final sigma
  // with_tag does not remove duplicates, while with_metadata replaces the value under an existing
  // key.
  MemoryItem c = std::move(a).with_tag("t").with_tag("t").with_metadata("k", "1").with_metadata("k", "2");
  EXPECT_EQ(c.tags, (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(c.metadata.at("k"), "2");
  EXPECT_EQ(c.content_lower, "σίσυφος hello");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Importance is clamped into [0, 1], and NaN becomes 0: 1.5 reads 1.0, -0.2 reads 0.0.
  for (auto [in, out] : std::vector<std::pair<float, float>>{{1.5F, 1.0F}, {-0.2F, 0.0F}, {0.25F, 0.25F}, {nan, 0.0F}}) {
    EXPECT_EQ(MemoryItem::create("x").with_importance(in).importance, out) << in;
  }
}

TEST(Relevance, Figures) {
  const UtcTime t = at("2024-05-01T00:00:00Z");
  struct Case {
    float importance;
    int64_t age_seconds;
    float expected;
    float tolerance;
  };
  // Each case gives importance, age in seconds (negative means the future), the expected figure
  // and a tolerance; a zero tolerance asks for exact float equality.
  const std::vector<Case> cases = {
      {0.8F, 0, 0.86F, 0.0F},          {0.0F, 0, 0.3F, 0.0F},
      {1.0F, 0, 1.0F, 0.0F},           {0.8F, 2592000, 0.6704F, 1e-4F},
      {0.9F, 86400, 0.9202F, 1e-4F},   {0.5F, -2592000, 1.1655F, 1e-4F},
      {0.0F, 365 * 86400, 0.0000016F, 1e-7F},
  };
  for (const Case& c : cases) {
    const float got = relevance_at(c.importance, t - seconds(c.age_seconds), t);
    if (c.tolerance == 0.0F) {
      EXPECT_EQ(got, c.expected) << c.importance << " " << c.age_seconds;
    } else {
      EXPECT_NEAR(got, c.expected, c.tolerance) << c.importance << " " << c.age_seconds;
    }
    // Every figure is positive, even for zero importance a year old.
    EXPECT_GT(got, 0.0F);
  }
  // Part seconds are truncated toward zero either way.
  EXPECT_EQ(relevance_at(0.5F, t - nanoseconds(900'000'000), t), relevance_at(0.5F, t, t));
  EXPECT_EQ(relevance_at(0.5F, t + nanoseconds(900'000'000), t), relevance_at(0.5F, t, t));
}

TEST(Settings, ReadWithDefaults) {
  // An empty JSON object reads as the default settings.
  EXPECT_EQ(*json::from_str<PrunePolicy>("{}"), PrunePolicy{});
  EXPECT_EQ(*json::from_str<RelevanceConfig>("{}"), RelevanceConfig{});
  // A partial object changes only the field it names; the others keep their defaults.
  RelevanceConfig r = *json::from_str<RelevanceConfig>(R"({"recencyWeight":0.5})");
  EXPECT_EQ(r.decay_days, 30.0F);
  EXPECT_EQ(r.importance_weight, 0.7F);
  EXPECT_EQ(r.recency_weight, 0.5F);
}

TEST(FileNames, SanitizeId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a_b"}, {"..\\x", "__x"}, {"...", "_."}, {"a/../b", "a___b"}, {"plain", "plain"}, {"", ""}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(sanitize_id(in), out) << in;
    // Sanitizing is idempotent: a sanitized id sanitizes to itself.
    EXPECT_EQ(sanitize_id(out), out);
  }
}

// Golden files live under the directory named by OVRIN_TEST_DATA.
fs::path golden(const std::string& name) {
  return fs::path(std::getenv("OVRIN_TEST_DATA")) / "memory" / name;
}

MemoryItem golden_item() {
  // Exercises every builder so the golden item file carries tags, a type, metadata and a
  // fractional-second timestamp.
  MemoryItem m = MemoryItem::create("Success: build\nTools: bash").with_importance(0.8F)
                     .with_tag("success").with_tag("pattern").with_type(MemoryType::Procedural)
                     .with_metadata("prompt", "build").with_metadata("tools", "bash");
  m.id = "0b5c7a4e-1f2d-4c3b-9a8e-7d6f5e4c3b2a";
  m.timestamp = at("2024-05-01T12:30:00.500Z");
  return m;
}

TEST(FileForms, GoldenItemAndIndex) {
  MemoryItem m = golden_item();
  EXPECT_EQ(item_to_file_json(m), read(golden("item.json")));
  auto back = item_from_file_json(read(golden("item.json")));
  ASSERT_TRUE(back) << back.error().to_string();
  MemoryItem expected = m;
  // Reading an item file leaves content_lower empty, so the expected value clears it before
  // comparing.
  expected.content_lower.clear();
  EXPECT_EQ(*back, expected);

  // A timestamp with nanosecond digits and content with non-ASCII letters and quotes check that
  // the index keeps full precision and escapes.
  MemoryItem n = item("second", 1.0F, at("2024-05-02T00:00:00.000500001Z"), "Ünïcode \"q\"");
  n.memory_type = MemoryType::Semantic;
  std::vector<IndexEntry> entries = {{m.id, "success: build\ntools: bash", m.tags, 0.8F, m.timestamp, MemoryType::Procedural},
                                     {n.id, "ünïcode \"q\"", {}, 1.0F, n.timestamp, MemoryType::Semantic}};
  EXPECT_EQ(index_to_json(entries), read(golden("index.json")));
  EXPECT_EQ(*index_from_json(read(golden("index.json"))), entries);
  // An empty index is written as a bare empty array.
  EXPECT_EQ(index_to_json({}), "[]");
}

TEST(FileForms, LenientReaders) {
  // The timestamp holds no digit 3, so fields.find("3") below lands on access_count's value.
  const std::string fields =
      R"("id":"a","content":"c","timestamp":"2024-05-01T14:00:00+02:00","importance":1,"tags":["t"],)"
      R"("memory_type":"episodic","metadata":{"k":"v"},"access_count":3)";
  struct Case {
    std::string text;
    bool ok;
  };
  // Extra fields, a null last_accessed and trailing whitespace are accepted; so is the positional
  // array form, whose memory_type is the object {"semantic":null} there, not a bare string. A null
  // importance is accepted, while access_count must be a non-negative integer below 4294967296,
  // type names are lower case, a field may not repeat, nothing may follow the object, and required
  // fields may not be missing.
  const std::vector<Case> cases = {
      {"{" + fields + "}", true},
      {"{" + fields + R"(,"last_accessed":null,"extra":[1]} )" + "\n", true},
      {R"(["a","c","2024-05-01T12:00:00Z",0.5,[],{"semantic":null},{},0,null])", true},
      {R"(["a","c","2024-05-01T12:00:00Z",0.5,[],"semantic",{}])", false},
      {"{" + std::string(fields).replace(fields.find("\"importance\":1"), 14, "\"importance\":null") + "}", true},
      {"{" + std::string(fields).replace(fields.find("3"), 1, "1.0") + "}", false},
      {"{" + std::string(fields).replace(fields.find("3"), 1, "-1") + "}", false},
      {"{" + std::string(fields).replace(fields.find("3"), 1, "4294967296") + "}", false},
      {"{" + std::string(fields).replace(fields.find("episodic"), 8, "Episodic") + "}", false},
      {"{" + fields + R"(,"id":"b"})", false},
      {"{" + fields + "} x", false},
      {R"({"id":"a"})", false},
  };
  for (const Case& c : cases) {
    auto r = item_from_file_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().to_string());
  }
  auto offset = item_from_file_json("{" + fields + "}");
  ASSERT_TRUE(offset);
  // The +02:00 offset is normalised: 14:00 at +02:00 compares equal to 12:00Z.
  EXPECT_EQ(offset->timestamp, at("2024-05-01T12:00:00Z"));
  EXPECT_FALSE(offset->last_accessed);
  EXPECT_EQ(offset->importance, 1.0F);

  // An index entry may also be a six-element positional array.
  EXPECT_TRUE(index_from_json(R"([["a","c",[],0.5,"2024-05-01T12:00:00Z","working"]])"));
  // A stored null importance (a value that was not finite) reads back as 0.
  for (const char* text : {R"([["a","c",[],null,"2024-05-01T12:00:00Z","working"]])",
                           R"([{"id":"a","content_lower":"c","tags":[],"importance":null,)"
                           R"("timestamp":"2024-05-01T12:00:00Z","memory_type":"working"}])"}) {
    auto nulled = index_from_json(text);
    ASSERT_TRUE(nulled && nulled->size() == 1) << text;
    EXPECT_EQ((*nulled)[0].importance, 0.0F);
  }
  // A positional entry short of its memory type is rejected, as is an index that is not an array.
  EXPECT_FALSE(index_from_json(R"([["a","c",[],0.5,"2024-05-01T12:00:00Z"]])"));
  EXPECT_FALSE(index_from_json("{}"));
}

// Every piece of texts of many lengths (so that matches fall on each side of the sixteen-byte
// steps), as it is and with its last byte changed, against the standard find.
TEST(TextFind, AgreesWithTheStandardFind) {
  // A linear congruential generator with a fixed seed keeps the texts the same on every run.
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245U + 12345U;
    return seed >> 16;
  };
  for (size_t n = 0; n < 80; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back("abc"[next() % 3]);
    // Fixed needles cover the empty string, a byte absent from the text, a needle longer than any
    // text checked, and the text plus one byte.
    std::vector<std::string> needles = {"", "d", std::string(40, 'a'), text + "a"};
    for (size_t at = 0; at < n; ++at) {
      for (size_t len = 1; at + len <= n && len <= 40; ++len) {
        std::string piece = text.substr(at, len);
        needles.push_back(piece);
        // Changing the last byte (c to a, anything else to c) gives near-misses that share every
        // earlier byte with a real match.
        piece.back() = piece.back() == 'c' ? 'a' : 'c';
        needles.push_back(piece);
      }
    }
    for (const std::string& needle : needles) {
      // Both must agree on position and on not-found, which string_view::find gives as npos.
      ASSERT_EQ(find_in_text(text, needle), std::string_view(text).find(needle))
          << "'" << text << "' / '" << needle << "'";
    }
  }
}

TEST(Ranking, Orders) {
  const UtcTime t = at("2024-05-01T00:00:00Z");
  const float inf = std::numeric_limits<float>::infinity();
  // Concatenated one-letter ids, so an order reads as a short string.
  auto joined = [](const std::vector<const IndexEntry*>& refs) {
    std::string out;
    for (const auto* e : refs) out += e->id;
    return out;
  };
  // The whole order; keeping the first k gives its first k ids, for every k.
  auto order = [&](std::vector<IndexEntry> entries) {
    std::vector<const IndexEntry*> refs;
    for (const auto& e : entries) refs.push_back(&e);
    std::vector<const IndexEntry*> all = refs;
    order_by_relevance(all, t);
    const std::string whole = joined(all);
    for (size_t keep = 0; keep <= refs.size() + 1; ++keep) {
      std::vector<const IndexEntry*> some = refs;
      order_by_relevance(some, t, keep);
      EXPECT_EQ(joined(some), whole.substr(0, keep)) << keep;
    }
    return whole;
  };
  auto entry = [](std::string id, float imp, UtcTime ts) { return IndexEntry{id, "", {}, imp, ts, MemoryType::Episodic}; };
  // An importance of 1.0 sixty days old still beats 0.5 today.
  EXPECT_EQ(order({entry("B", 0.5F, t), entry("A", 1.0F, t - seconds(60 * 86400))}), "AB");
  EXPECT_EQ(order({entry("D", 0.4F, t), entry("C", 0.5F, t - seconds(86400))}), "CD");
  // A future timestamp raises the figure: 0.2 thirty days ahead outranks 0.9 now.
  EXPECT_EQ(order({entry("n", 0.9F, t), entry("f", 0.2F, t + seconds(30 * 86400))}), "fn");
  // Far future: both +inf, equal to each other, ahead of every finite score.
  EXPECT_EQ(order({entry("x", 1.0F, t), entry("p", 0.1F, t + seconds(3000LL * 86400)),
                   entry("q", 0.9F, t + seconds(3000LL * 86400))}),
            "pqx");
  // A NaN score (inf importance against -inf) does not stop the sort; it goes last.
  EXPECT_EQ(order({entry("z", -inf, t + seconds(3000LL * 86400)), entry("a", 0.1F, t), entry("b", 0.1F, t)}), "abz");
  // Many ties, both zeros and a NaN importance: the kept prefix is the stable order's.
  std::vector<IndexEntry> many;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float importances[] = {0.5F, 0.0F, -0.0F, nan, 0.9F, 0.5F};
  for (int i = 0; i < 26; ++i) {
    // Importances cycle through six values and ages through four days, giving many exact ties.
    many.push_back(entry(std::string(1, static_cast<char>('a' + i)), importances[i % 6],
                         t - seconds(86400 * (i % 4))));
  }
  // The expected order is grouped by equal figures; within each group the stable order keeps input
  // order, and the NaN-importance group comes last.
  EXPECT_EQ(order(many), "eqkw" "amyfrgslx" "iubnzcoht" "djpv");
  std::vector<const IndexEntry*> refs;
  for (const auto& e : many) refs.push_back(&e);
  // The unary plus turns each capture-less lambda into a function pointer, so both fit one
  // initializer list.
  for (auto sort_by : {+[](std::vector<const IndexEntry*>& r, size_t k) { order_by_importance(r, k); },
                       +[](std::vector<const IndexEntry*>& r, size_t k) { order_by_recency(r, k); }}) {
    std::vector<const IndexEntry*> all = refs;
    sort_by(all, kKeepAll);
    for (size_t keep : {0u, 1u, 5u, 13u, 26u}) {
      std::vector<const IndexEntry*> some = refs;
      sort_by(some, keep);
      EXPECT_EQ(joined(some), joined(all).substr(0, keep)) << keep;
    }
  }

  // All three share a timestamp: importance puts 2 first and keeps 1 before 3; recency then sees
  // only ties, so the stable sort leaves 213 unchanged.
  std::vector<MemoryItem> items = {item("1", 0.5F, t), item("2", 0.9F, t), item("3", 0.5F, t)};
  order_by_importance(items);
  EXPECT_EQ(items[0].id + items[1].id + items[2].id, "213");
  order_by_recency(items);
  EXPECT_EQ(items[0].id + items[1].id + items[2].id, "213");
}

// However many files are chosen, a vanished or damaged one is skipped and the ranking kept.
TEST_F(Dir, ReadsOfManyAndFewItems) {
  // Importance falls by 0.05 from m0 to m11 and every content holds "hit", so the search order is
  // m0, m1 and so on.
  auto store = open(dir_ / "mem");
  ASSERT_TRUE(store);
  const UtcTime t = now();
  std::string all;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(run(store->store(item(id, 0.9F - 0.05F * static_cast<float>(i), t, "hit"))));
    if (i != 2 && i != 5) all += id + ",";
  }
  // m2's file is removed and m5's is left as unparseable JSON while both stay in the index.
  fs::remove(dir_ / "mem" / "items" / "m2.json");
  std::ofstream(dir_ / "mem" / "items" / "m5.json") << "{";
  auto ids = [](const std::vector<MemoryItem>& items) {
    std::string out;
    for (const auto& m : items) out += m.id + ",";
    return out;
  };
  // The first n ids less the two unreadable ones.
  auto first = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i != 2 && i != 5) out += "m" + std::to_string(i) + ",";
    }
    return out;
  };
  for (size_t limit : {1u, 8u, 9u, 12u, 50u}) {
    EXPECT_EQ(ids(*run(store->search("HIT", limit))), first(std::min<size_t>(limit, 12))) << limit;
  }
  // All twelve pass the zero threshold; the ten readable ones come back in importance order.
  EXPECT_EQ(ids(*run(store->get_important(0.0F, 12))), all);
}

// Run as a task, so the blocking search is called from a runtime worker and must be refused.
rt::Task<std::string> blocking_lookup_on_worker(std::shared_ptr<FileMemoryStore> store) {
  auto found = store->search_blocking("x", 5);
  co_return found ? std::string("ran") : found.error().text();
}

// The blocking lookups answer exactly what the async ones do, stale entries and unreadable
// files included; a runtime worker may not use them.
TEST_F(Dir, BlockingLookupsMatchTheAsyncOnes) {
  auto store = open(dir_ / "mem");
  ASSERT_TRUE(store);
  const UtcTime t = now();
  for (int i = 0; i < 30; ++i) {
    // Importance cycles in tenths, each item is 40 seconds older than the one before, every third
    // holds "Needle" and tags alternate even and odd.
    MemoryItem m = item("m" + std::to_string(i), 0.1F * static_cast<float>(i % 10),
                        t - seconds(40 * i), i % 3 == 0 ? "Needle " + std::to_string(i) : "hay")
                       .with_tag(i % 2 == 0 ? "even" : "odd");
    ASSERT_TRUE(run(store->store(std::move(m))));
  }
  // m3 and m6 are both Needle items, so the content queries meet a vanished and a damaged file.
  fs::remove(dir_ / "mem" / "items" / "m3.json");
  std::ofstream(dir_ / "mem" / "items" / "m6.json") << "{";

  struct Query {
    std::string query;
    size_t limit;
  };
  // Queries cover case folding, a limit above the match count, the empty query that matches every
  // entry, limit 0 and a query with no match.
  for (const Query& q : std::vector<Query>{{"NEEDLE", 5}, {"needle", 100}, {"", 7}, {"", 0},
                                           {"nothing", 5}, {"hay", 1}, {"", 100}}) {
    auto blocking = store->search_blocking(q.query, q.limit);
    ASSERT_TRUE(blocking) << q.query;
    EXPECT_EQ(*blocking, *run(store->search(q.query, q.limit))) << q.query << " " << q.limit;
  }
  EXPECT_EQ(store->search_blocking("NEEDLE", 3)->size(), 3u);
  struct Tags {
    std::vector<std::string> tags;
    size_t limit;
  };
  // Tag queries include two tags at once, no tags, an unknown tag and limit 0.
  for (const Tags& q : std::vector<Tags>{{{"even"}, 5}, {{"odd", "even"}, 50}, {{}, 5},
                                         {{"none"}, 5}, {{"odd"}, 0}}) {
    auto blocking = store->search_by_tags_blocking(q.tags, q.limit);
    ASSERT_TRUE(blocking);
    EXPECT_EQ(*blocking, *run(store->search_by_tags(q.tags, q.limit))) << q.limit;
  }
  for (size_t limit : {0u, 1u, 7u, 100u}) {
    auto blocking = store->get_recent_blocking(limit);
    ASSERT_TRUE(blocking);
    EXPECT_EQ(*blocking, *run(store->get_recent(limit))) << limit;
  }
  // The refusal comes back as an error text, not a blocked worker.
  EXPECT_EQ(run(blocking_lookup_on_worker(store)),
            "Blocking memory lookup refused on a runtime worker");
}

TEST_F(Dir, StoreLookupsAndRemoval) {
  auto store = open(dir_ / "mem");
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(dir_ / "mem" / "items"));
  EXPECT_FALSE(fs::exists(dir_ / "mem" / "index.json"));
  // A second open of a directory already open answers the same store object.
  EXPECT_EQ(open(dir_ / "mem"), store);  // one store per directory

  const UtcTime t = now();
  // The id "a/b" is stored as "a_b", the form used both for the file name and for the item's id.
  ASSERT_TRUE(run(store->store(item("a/b", 0.5F, t - seconds(10), "Alpha BUILD"))));
  ASSERT_TRUE(run(store->store(item("x", 0.9F, t - seconds(20), "build two").with_tag("t1"))));
  ASSERT_TRUE(run(store->store(item("y", 0.8F, t - seconds(5), "other").with_tag("T1"))));
  EXPECT_TRUE(fs::exists(dir_ / "mem" / "items" / "a_b.json"));
  auto got = run(store->retrieve("a/b"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, "a_b");
  EXPECT_EQ((*got)->content_lower, "alpha build");

  auto ids = [](const std::vector<MemoryItem>& items) {
    std::string out;
    for (const auto& m : items) out += m.id + ",";
    return out;
  };
  // Both contents holding "build" are found, x first for its higher importance.
  EXPECT_EQ(ids(*run(store->search("BUILD", 5))), "x,a_b,");
  // The empty query matches all three; limit 2 keeps the two of highest importance.
  EXPECT_EQ(ids(*run(store->search("", 2))), "x,y,");
  EXPECT_EQ(ids(*run(store->search("t1", 5))), "");  // tags are not content
  // A match never spans two entries ("alpha build" then "build two"), and every entry that
  // holds the query more than once is found once.
  EXPECT_EQ(ids(*run(store->search("buildbuild", 5))), "");
  // "d" occurs twice in "alpha build" only across entries, and each matching entry appears once.
  EXPECT_EQ(ids(*run(store->search("d", 5))), "x,a_b,");
  // A query holding a NUL finds nothing, so no match can run across the separator between two
  // entries.
  EXPECT_EQ(ids(*run(store->search(std::string("ot\0x", 4), 5))), "");
  // Tag matching is exact: y's "T1" does not match "t1".
  EXPECT_EQ(ids(*run(store->search_by_tags({"t1"}, 5))), "x,");
  EXPECT_EQ(ids(*run(store->search_by_tags({}, 5))), "");
  // Newest first: y 5 seconds old, a_b 10, x 20.
  EXPECT_EQ(ids(*run(store->get_recent(10))), "y,a_b,x,");
  // The threshold is inclusive: y's 0.8 is kept.
  EXPECT_EQ(ids(*run(store->get_important(0.8F, 10))), "x,y,");

  // Re-storing keeps its place in the index.
  ASSERT_TRUE(run(store->store(item("a/b", 0.1F, t, "changed"))));
  auto index = rt::block_on(store->index_snapshot());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 3u);
  EXPECT_EQ((*index)[0].id, "a_b");
  EXPECT_EQ((*index)[0].content_lower, "changed");
  EXPECT_EQ(ids(*run(store->search("alpha", 5))), "");  // the search sees the change
  EXPECT_EQ(ids(*run(store->search("chan", 5))), "a_b,");

  // A stale entry takes a slot; limit 0 reads nothing (a damaged file would warn).
  fs::remove(dir_ / "mem" / "items" / "x.json");
  // x is the most important entry, so it alone fills limit 1, and its file is gone: the answer is
  // empty, not y.
  EXPECT_EQ(ids(*run(store->get_important(0.8F, 1))), "");
  std::ofstream(dir_ / "mem" / "items" / "y.json") << "{";
  EXPECT_EQ(ids(*run(store->get_recent(0))), "");
  EXPECT_EQ(ids(*run(store->get_recent(10))), "a_b,");  // the damaged one is skipped
  // Retrieving an item whose file does not parse gives an error.
  EXPECT_FALSE(*rt::block_on(store->retrieve("y")));
  // count reports index entries, so the stale x and damaged y are still counted.
  EXPECT_EQ(*run(store->count()), 3u);

  ASSERT_TRUE(run(store->remove("a/b")));
  EXPECT_FALSE(fs::exists(dir_ / "mem" / "items" / "a_b.json"));
  EXPECT_EQ(ids(*run(store->search("chan", 5))), "");
  EXPECT_EQ(*run(store->count()), 2u);
  // Removing an id that was never stored is not an error.
  ASSERT_TRUE(run(store->remove("never")));

  // Only names ending exactly in ".json" are item files: a.json and B.json are removed by clear,
  // while the .tmp, upper-case .JSON and .txt files stay.
  for (const char* name : {"a.json", "B.json", "a.json.tmp", "a.JSON", "notes.txt"})
    std::ofstream(dir_ / "mem" / "items" / name) << "x";
  ASSERT_TRUE(run(store->clear()));
  EXPECT_EQ(names(dir_ / "mem" / "items"), (std::set<std::string>{"a.json.tmp", "a.JSON", "notes.txt"}));
  EXPECT_EQ(*run(store->count()), 0u);
  // After clear the index file is written as an empty array.
  EXPECT_EQ(read(dir_ / "mem" / "index.json"), "[]");
}

TEST_F(Dir, PruneByAgeThenCount) {
  auto store = open(dir_);
  const UtcTime t = now();
  // Two items 200 days old and five new ones of importance 0.1 to 0.5.
  ASSERT_TRUE(run(store->store(item("old-low", 0.2F, t - seconds(200 * 86400)))));
  ASSERT_TRUE(run(store->store(item("old-high", 0.5F, t - seconds(200 * 86400)))));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(run(store->store(item("n" + std::to_string(i), 0.1F * static_cast<float>(i + 1), t))));
  PrunePolicy none{90, 0.5F, 10};
  // With the index file gone, its absence after the next prune shows that a prune removing nothing
  // writes nothing.
  fs::remove(dir_ / "index.json");
  EXPECT_EQ(*run(store->prune(PrunePolicy{90, 0.1F, 0})), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "index.json"));  // nothing removed, nothing written
  EXPECT_EQ(*run(store->prune(PrunePolicy{std::numeric_limits<uint32_t>::max(), 1.0F, 0})), 0u);
  // Per the expected count, this policy removes one item, old-low.
  EXPECT_EQ(*run(store->prune(none)), 1u);  // old-low only
  // This policy removes three, leaving the three most important new items; old-high goes despite
  // its 0.5 importance.
  EXPECT_EQ(*run(store->prune(PrunePolicy{90, 0.0F, 3})), 3u);
  std::vector<std::string> left;
  const auto snapshot = rt::block_on(store->index_snapshot());
  for (const auto& e : *snapshot) left.push_back(e.id);
  EXPECT_EQ(left, (std::vector<std::string>{"n2", "n3", "n4"}));  // old-high scores 0.35
}

TEST_F(Dir, DamagedIndexIsKeptAndRebuilt) {
  // Three kinds of damage: truncated JSON, an object instead of an array, and a positional entry
  // missing its type.
  const std::vector<std::string> damaged = {R"([{"id":"a")", "{}",
                                            R"([["a","c",[],0.5,"2024-05-01T12:00:00Z"]])"};
  for (const std::string& bytes : damaged) {
    // A directory per damaged form, named by the hash of its bytes.
    const fs::path d = dir_ / std::to_string(std::hash<std::string>{}(bytes));
    {
      // This store goes out of scope before the index is overwritten, so the next open reads the
      // damaged file instead of answering the same store.
      auto store = open(d);
      ASSERT_TRUE(run(store->store(item("late", 0.5F, at("2024-05-03T00:00:00Z")))));
      ASSERT_TRUE(run(store->store(item("early", 0.5F, at("2024-05-01T00:00:00Z")))));
    }
    std::ofstream(d / "index.json", std::ios::trunc) << bytes;
    auto store = open(d);
    ASSERT_TRUE(store);
    std::vector<std::string> ids;
    const auto snapshot = rt::block_on(store->index_snapshot());
    for (const auto& e : *snapshot) ids.push_back(e.id);
    // No entry of these indexes reads, so both items come back from the readable item files.
    EXPECT_EQ(ids, (std::vector<std::string>{"early", "late"})) << bytes;
    std::string kept;
    for (const auto& name : names(d))
      if (name.starts_with("index.json.damaged-")) kept = name;
    ASSERT_FALSE(kept.empty()) << bytes;
    // The damaged bytes are kept as they were, and the rewritten index parses.
    EXPECT_EQ(read(d / kept), bytes);
    EXPECT_TRUE(index_from_json(read(d / "index.json")));
  }
  // An index that is a directory cannot be read: no store.
  fs::create_directories(dir_ / "bad" / "index.json");
  auto bad = run(FileMemoryStore::open(dir_ / "bad"));
  ASSERT_FALSE(bad);
  // The text names the index path; the cause is carried in the error chain.
  EXPECT_EQ(bad.error().text(), "Failed to read memory index: " + (dir_ / "bad" / "index.json").string());
  // Nor can a FIFO, which is not opened at all (with no writer the open would block).
  fs::create_directories(dir_ / "piped");
  const fs::path fifo = dir_ / "piped" / "index.json";
  // A FIFO with no writer would block an open, so it must be refused before opening.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = run(FileMemoryStore::open(dir_ / "piped"));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().chain(),
            "Failed to read memory index: " + fifo.string() + ": not a regular file: " + fifo.string());
}

// The store writes every item file itself: a link or a FIFO planted in the items directory
// under an indexed id is never followed or opened; lookups skip it and retrieve refuses it.
TEST_F(Dir, PlantedLinksAndFifosInTheItemsDirectoryAreNotRead) {
  auto store = open(dir_ / "mem");
  ASSERT_TRUE(store);
  const UtcTime t = now();
  // Three items whose content shares "secret", so one search would return all of them.
  for (const char* id : {"kept", "linked", "piped"}) {
    ASSERT_TRUE(run(store->store(item(id, 0.5F, t, std::string("secret ") + id))));
  }
  // A valid item file outside the store, under the id linked, so following the link would find
  // readable content.
  MemoryItem outside = item("linked", 0.5F, t, "secret from outside");
  std::ofstream(dir_ / "outside.json") << item_to_file_json(outside);
  const fs::path items = dir_ / "mem" / "items";
  fs::remove(items / "linked.json");
  fs::create_symlink(dir_ / "outside.json", items / "linked.json");
  fs::remove(items / "piped.json");
  ASSERT_EQ(::mkfifo((items / "piped.json").c_str(), 0600), 0);  // no writer: an open would block

  // Only kept comes back: the link is not followed and the FIFO is not opened.
  auto found = run(store->search("secret", 10));
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "kept");
  auto linked = run(store->retrieve("linked"));
  ASSERT_FALSE(linked);
  // The cause is the system's ELOOP text for the symlink.
  EXPECT_EQ(linked.error().chain(), "Too many levels of symbolic links (os error 40)");
  auto piped = run(store->retrieve("piped"));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().chain(), "not a regular file: " + (items / "piped.json").string());
  // The blocking path skips both planted files the same way.
  auto blocking = store->get_recent_blocking(10);
  ASSERT_TRUE(blocking);
  EXPECT_EQ(blocking->size(), 1u);
}

// Saves killed part-way leave their temporary files; opening removes those of the index and
// of item files last changed over a minute ago, and nothing else.
TEST_F(Dir, OpeningRemovesStaleTemporariesOfInterruptedSaves) {
  struct Entry {
    std::string name;  // under the store directory
    bool old;
    bool kept;
  };
  // Each entry is a path under the store directory, whether it is back-dated two minutes, and
  // whether it must survive an open.
  const std::vector<Entry> entries = {
      {".index.json.tmp-a1b2c3d4e5f6", true, false},
      {".index.json.tmp-a1b2c3d4e5f6", false, true},  // a save may still be writing it
      {"items/.abc.json.tmp-zzzzzzzzzzzz", true, false},
      {"items/.abc.json.tmp-zzzzzzzzzzzz", false, true},
      {".other.json.tmp-a1b2c3d4e5f6", true, true},  // not the index's
      {"index.json.damaged-1", true, true},
      {"items/abc.json", true, true},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name + (e.old ? " old" : " new"));
    const fs::path d = dir_ / "mem";
    // Every case starts from an empty store directory holding only items/.
    fs::remove_all(d);
    fs::create_directories(d / "items");
    const fs::path p = d / e.name;
    std::ofstream(p) << "[";
    // Two minutes back puts the file past the one-minute age at which an interrupted save's
    // temporary is removed.
    if (e.old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    // The shared_ptr is dropped at the end of the statement, so each case opens a fresh store.
    ASSERT_TRUE(open(d));
    EXPECT_EQ(fs::exists(p), e.kept);
  }
}

// Whatever date-time a file holds is kept: years before 1677 and after 2262, which 64-bit
// nanoseconds cannot hold, read, rank and are written back as they were.
TEST_F(Dir, DateTimesBeyondTheNanosecondRangeAreKept) {
  const fs::path d = dir_ / "mem";
  // Covers a year before 1677, a negative year, a five-digit year with fractional seconds and an
  // ordinary date.
  const std::vector<std::string> stamps = {"1500-01-01T00:00:00Z", "-0044-03-15T12:00:00Z",
                                           "+10000-01-01T00:00:00.500Z", "2024-05-01T00:00:00Z"};
  {
    auto store = open(d);
    ASSERT_TRUE(store);
    for (size_t i = 0; i < stamps.size(); ++i) {
      // item() takes a UtcTime, so the wide timestamp is assigned after building.
      MemoryItem m = item("m" + std::to_string(i), 0.5F, now(), "moment " + stamps[i]);
      m.timestamp = *time::parse_rfc3339_wide(stamps[i]);
      ASSERT_TRUE(run(store->store(m)));
    }
  }
  const std::string index_text = read(d / "index.json");
  for (const std::string& stamp : stamps) EXPECT_NE(index_text.find(stamp), std::string::npos) << stamp;
  EXPECT_NE(read(d / "items" / "m1.json").find("\"-0044-03-15T12:00:00Z\""), std::string::npos);

  // A fresh open (no store of this process holds the directory any more) reads it all.
  auto store = open(d);
  ASSERT_TRUE(store);
  for (const auto& name : names(d)) EXPECT_FALSE(name.starts_with("index.json.damaged-")) << name;
  EXPECT_EQ(*run(store->count()), stamps.size());
  auto recent = run(store->get_recent(10));
  ASSERT_TRUE(recent);
  std::vector<std::string> ids;
  for (const MemoryItem& m : *recent) ids.push_back(m.id);
  // Newest first over the wide range: year 10000, 2024, 1500, then 44 BC.
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m3", "m0", "m1"}));
  auto old = run(store->retrieve("m1"));
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(time::format_rfc3339_wide((*old)->timestamp), "-0044-03-15T12:00:00Z");
  ASSERT_TRUE(run(store->remove("m3")));
  // After m3 is removed, the rewritten index holds no 2024 stamp while the others stay.
  EXPECT_EQ(read(d / "index.json").find("2024-05-01"), std::string::npos);
  EXPECT_NE(read(d / "index.json").find("-0044-03-15T12:00:00Z"), std::string::npos);
}

// An entry of the index that does not read costs only itself: the others keep their order,
// and its item comes back from its file.
TEST_F(Dir, OneUnreadableIndexEntryCostsOnlyItself) {
  const fs::path d = dir_ / "mem";
  const UtcTime t = now();
  {
    auto store = open(d);
    ASSERT_TRUE(store);
    // The index lists c, a, bad, b in store order.
    for (const char* id : {"c", "a", "bad", "b"}) ASSERT_TRUE(run(store->store(item(id, 0.5F, t))));
  }
  std::string text = read(d / "index.json");
  const size_t at = text.find(R"("id":"bad")");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "id":"bad"; doubling the field makes that one entry invalid while the rest
  // of the file still parses.
  text.replace(at, 10, R"("id":"bad","id":"bad")");
  std::ofstream(d / "index.json", std::ios::trunc) << text;

  // Captures warnings and above for the open below.
  log::CaptureSink sink("warn");
  auto store = open(d);
  ASSERT_TRUE(store);
  const std::vector<IndexEntry> index = run(store->index_snapshot());
  std::vector<std::string> ids;
  for (const IndexEntry& e : index) ids.push_back(e.id);
  // Entries that read keep their order, and bad follows them, taken from its item file.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "bad"}));
  std::string kept;
  for (const auto& name : names(d)) {
    if (name.starts_with("index.json.damaged-")) kept = name;
  }
  ASSERT_FALSE(kept.empty());
  // The damaged index is kept byte for byte, and the rewritten index parses back to the in-memory
  // one.
  EXPECT_EQ(read(d / kept), text);
  EXPECT_EQ(*index_from_json(read(d / "index.json")), index);
  std::vector<std::string> warnings;
  for (const auto& e : sink.events()) warnings.push_back(e.message);
  // One warning names the bad entry by its zero-based position and cause, the other sums up the
  // repair.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("damaged memory index " + (d / "index.json").string() +
                                      ": entry 2 is unreadable: duplicate field `id`"))
      << warnings[0];
  EXPECT_EQ(warnings[1], "damaged memory index " + (d / "index.json").string() + ": kept as " +
                             (d / kept).string() + "; 3 entries read, 1 taken from item files");
}

rt::Task<std::string> open_blocking_on_a_worker(fs::path d) {
  // Called from inside a task, so it runs on a runtime worker, where opening is refused.
  auto opened = FileMemoryStore::open_blocking(std::move(d));
  co_return opened ? "opened" : opened.error().chain();
}

// Opening from a thread that may block answers as opening does: the same text, the same cause;
// where the opening cannot run at all (refused on a runtime worker), as its first step would.
TEST_F(Dir, BlockingOpenFailsAsOpeningDoes) {
  // A regular file where the store directory should be, so creating items/ under it fails.
  std::ofstream(dir_ / "file") << "x";
  auto blocking = FileMemoryStore::open_blocking(dir_ / "file");
  auto opened = run(FileMemoryStore::open(dir_ / "file"));
  ASSERT_FALSE(blocking);
  ASSERT_FALSE(opened);
  EXPECT_EQ(blocking.error().text(), "Failed to create memory directory: " + (dir_ / "file" / "items").string());
  EXPECT_EQ(blocking.error().chain(), opened.error().chain());
  // The refusal is worded as a failure of the directory creation, with an I/O error as its cause.
  EXPECT_EQ(run(open_blocking_on_a_worker(dir_ / "mem")),
            "Failed to create memory directory: " + (dir_ / "mem" / "items").string() +
                ": Input/output error (os error 5)");
}

TEST_F(Dir, FailedStepsLeaveStateAndNoTemporaries) {
  auto store = open(dir_);
  const UtcTime t = now();
  // One stored item gives an index file to compare against after each failure.
  ASSERT_TRUE(run(store->store(item("keep", 0.5F, t))));
  const std::string index_before = read(dir_ / "index.json");

  // Item rename: a directory stands where the item file goes.
  fs::create_directories(dir_ / "items" / "blocked.json" / "x");
  auto r1 = run(store->store(item("blocked", 0.5F, t)));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().chain(), "Failed to rename memory item: blocked: Is a directory (os error 21)");
  EXPECT_EQ(*run(store->count()), 1u);
  // When the item step fails, neither the in-memory index nor the index file changes.
  EXPECT_EQ(read(dir_ / "index.json"), index_before);

  // Index rename: the item and the in-memory index change, the index file does not.
  fs::rename(dir_ / "index.json", dir_ / "index.saved");
  fs::create_directories(dir_ / "index.json" / "x");
  auto r2 = run(store->store(item("second", 0.5F, t)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().chain(), "Failed to rename memory index: Is a directory (os error 21)");
  // The item file and the in-memory index took the change before the index save failed.
  EXPECT_EQ(*run(store->count()), 2u);
  EXPECT_TRUE(fs::exists(dir_ / "items" / "second.json"));
  fs::remove_all(dir_ / "index.json");
  fs::rename(dir_ / "index.saved", dir_ / "index.json");

  // Item temporary file: the items directory is gone.
  fs::rename(dir_ / "items", dir_ / "items.saved");
  std::ofstream(dir_ / "items") << "not a directory";
  auto r3 = run(store->store(item("third", 0.5F, t)));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().chain(), "Failed to write memory item: third: Not a directory (os error 20)");
  EXPECT_EQ(*run(store->count()), 2u);
  fs::remove(dir_ / "items");
  fs::rename(dir_ / "items.saved", dir_ / "items");

  // Index temporary file: a file size limit that the small item file fits and the index does
  // not (the limit binds root too).
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(run(store->store(item("pad" + std::to_string(i), 0.5F, t, std::string(200, 'p')))));
  }
  const std::string index_full = read(dir_ / "index.json");
  ASSERT_GT(index_full.size(), 1500u);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the size limit returns EFBIG instead of ending the process;
  // limit and handler are restored right after the store.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 1500;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r4 = run(store->store(item("fourth", 0.5F, t)));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().chain(), "Failed to write memory index temp file: File too large (os error 27)");
  // Eleven entries: keep, second, the eight pads and fourth; third never reached the index.
  EXPECT_EQ(*run(store->count()), 11u);  // the in-memory index has it
  EXPECT_TRUE(fs::exists(dir_ / "items" / "fourth.json"));
  EXPECT_EQ(read(dir_ / "index.json"), index_full);

  // No temporary file of any failed step is left in either directory.
  EXPECT_EQ(names(dir_), (std::set<std::string>{"index.json", "items"}));
  std::set<std::string> items{"blocked.json", "keep.json", "second.json", "fourth.json"};
  for (int i = 0; i < 8; ++i) items.insert("pad" + std::to_string(i) + ".json");
  EXPECT_EQ(names(dir_ / "items"), items);
}

// Stores fifty fresh items, returning the first error it meets.
rt::Task<Result<void, Error>> remember_many(std::shared_ptr<FileMemoryStore> store, int task) {
  for (int i = 0; i < 50; ++i) {
    MemoryItem m = MemoryItem::create("task " + std::to_string(task));
    if (auto r = co_await store->store(std::move(m)); !r) co_return r;
  }
  co_return Result<void, Error>{};
}

TEST_F(Dir, ConcurrentRemembersAllReachTheIndexFile) {
  auto first = open(dir_);
  std::vector<rt::JoinHandle<Result<void, Error>>> tasks;
  // Eight tasks of fifty stores each race for the index and the save turn.
  for (int t = 0; t < 8; ++t) tasks.push_back(rt::spawn(remember_many(first, t)));
  for (auto& task : tasks) {
    auto r = rt::block_on(task.join());
    ASSERT_TRUE(r && *r);
  }
  // Dropping the handles and the store pointer leaves no store open for the directory, so the
  // reopen reads index.json from disk.
  tasks.clear();
  first.reset();
  auto reopened = open(dir_);
  // All 400 entries reached the saved index, so no concurrent save overwrote a newer one.
  EXPECT_EQ(*run(reopened->count()), 400u);
  EXPECT_EQ(names(dir_ / "items").size(), 400u);
}

// Blocking lookups on this thread while tasks keep storing: each sees a whole index, in order,
// never fewer memories than the one before.
TEST_F(Dir, BlockingLookupsDuringConcurrentRemembers) {
  auto store = open(dir_);
  ASSERT_TRUE(store);
  std::vector<rt::JoinHandle<Result<void, Error>>> tasks;
  // Four tasks of fifty give 200 items; the contents are "task 0" to "task 3".
  for (int t = 0; t < 4; ++t) tasks.push_back(rt::spawn(remember_many(store, t)));
  auto running = [&] {
    return std::any_of(tasks.begin(), tasks.end(), [](const auto& h) { return !h.is_finished(); });
  };
  size_t seen = 0;
  // At least one pass runs even if the tasks have already finished.
  do {
    auto all = store->get_recent_blocking(1000);
    ASSERT_TRUE(all) << all.error().chain();
    EXPECT_GE(all->size(), seen);
    seen = all->size();
    // get_recent order: each timestamp is no newer than the one before it.
    for (size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].timestamp, (*all)[i].timestamp);
    // With only tasks 0 to 3, "TASK 1" matches exactly the contents "task 1".
    auto some = store->search_blocking("TASK 1", 3);
    ASSERT_TRUE(some);
    EXPECT_LE(some->size(), 3u);
    for (const MemoryItem& m : *some) EXPECT_EQ(m.content, "task 1");
  } while (running());
  for (auto& task : tasks) {
    auto r = rt::block_on(task.join());
    ASSERT_TRUE(r && *r);
  }
  auto all = store->get_recent_blocking(1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200u);
  // Once writing stops, the blocking and async forms give the same items in the same order.
  EXPECT_EQ(*all, *run(store->get_recent(1000)));
}

}  // namespace
}  // namespace ovrin::memory
