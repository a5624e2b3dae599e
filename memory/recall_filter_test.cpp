/*
 * Checks the score formula against a table of single-item cases. Also checks that a scan yields
 * passing items in map key order, keeps returning none once exhausted, and passes flagged items
 * whatever the minimum.
 */
#include "memory/recall_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::memory {
namespace {

TEST(MemoryRelevanceScore, Table) {
  // Builds an item with flags 0, since scoring ignores flags.
  auto item = [](std::string content, std::vector<std::string> tags) {
    return StoredMemoryItem{std::move(content), std::move(tags), 0};
  };
  struct Case {
    const char* name;
    std::vector<std::string> words;
    StoredMemoryItem item;
    float expected;
  };
  // Expected values follow the formula; in the last case 'rust' is an exact tag (2 points) while
  // 'web' and 'db' are found only in the text (2 partials), giving (0.5 x 2 + 2) / 6 = 0.5.
  const Case cases[] = {
      {"no words", {}, item("rust", {"rust"}), 0.0f},
      {"no tags", {"rust"}, item("rust everywhere", {}), 0.0f},
      {"exact tag", {"rust"}, item("", {"rust"}), 1.0f},
      {"tag is case-sensitive", {"rust"}, item("", {"Rust"}), 0.0f},
      {"tag contains word", {"sync"}, item("", {"async"}), 0.25f},
      {"word contains tag", {"asynchronous"}, item("", {"async"}), 0.25f},
      {"lower-cased text contains word", {"tokio"}, item("Uses TOKIO daily", {"x"}), 0.25f},
      {"Unicode lower-casing", {"straße"}, item("STRASSE or STRAẞE", {"x"}), 0.25f},
      {"exact beats partial", {"rust", "tok"}, item("tokio", {"rust", "tokio"}), 0.625f},
      {"nothing matches", {"go", "zig"}, item("rust", {"rust"}), 0.0f},
      {"mixed over three words",
       {"rust", "web", "db"},
       item("a web db", {"rust"}),
       (0.5f * 2 + 2) / 6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(memory_relevance_score(c.words, c.item), c.expected);
  }
}

TEST(ScoredFilterNext, YieldsPassingItemsInMapOrderAndResumes) {
  const StoredMemoryMap items = {
      {"a", {"Rust notes", {"rust"}, 0b0000}},         // score 1.0
      {"b", {"cooking", {"food"}, 0b0100}},            // score 0, shares the flag bit
      {"c", {"rust async", {"async"}, 0b0000}},        // score 0.25: below the minimum
      {"d", {"rust tips", {"rust", "tips"}, 0b0010}},  // score 1.0, other flag bit
      {"e", {"", {}, 0b0000}},                         // score 0
  };
  const std::vector<std::string> words = {"rust"};
  // Minimum 0.5 with flag bit 0b0100: c scores only 0.25 from its text and e has no tags, so only
  // a, b and d pass.
  MemoryScan scan(items, words, 0.5f, 0b0100);
  EXPECT_EQ(scored_filter_next(scan), (ScoredMemory{"Rust notes", 1.0f, 0b0000}));
  EXPECT_EQ(scored_filter_next(scan), (ScoredMemory{"cooking", 0.0f, 0b0100}));
  EXPECT_EQ(scored_filter_next(scan), (ScoredMemory{"rust tips", 1.0f, 0b0010}));
  EXPECT_EQ(scored_filter_next(scan), std::nullopt);
  // The cursor stays at the end of the map, so further calls keep returning none.
  EXPECT_EQ(scored_filter_next(scan), std::nullopt);

  // A minimum of 0 lets every item through; a minimum above 1 only the flagged ones.
  MemoryScan all(items, words, 0.0f, 0);
  int count = 0;
  while (scored_filter_next(all)) ++count;
  EXPECT_EQ(count, 5);
  // A minimum of 1.5 is above any possible score, so only b and d, which share bits with 0b0110,
  // pass; a fails despite scoring 1.0.
  MemoryScan flagged(items, words, 1.5f, 0b0110);
  EXPECT_EQ(scored_filter_next(flagged)->content, "cooking");
  EXPECT_EQ(scored_filter_next(flagged)->content, "rust tips");
  EXPECT_EQ(scored_filter_next(flagged), std::nullopt);
}

}  // namespace
}  // namespace ovrin::memory
