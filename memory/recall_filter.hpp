// The filter step of memory recall: the relevance score of a stored item against the query
// words, and a resumable walk over the stored items that yields those that pass. Pure
// functions over caller-owned data; a scan is one caller's cursor, not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovrin::memory {

// What recall needs of a stored memory item: its text, its tags and the item's flag byte.
struct StoredMemoryItem {
  std::string content;
  std::vector<std::string> tags;
  uint8_t flags = 0;

  bool operator==(const StoredMemoryItem&) const = default;
};

// Items by id, in the map's own order.
using StoredMemoryMap = std::map<std::string, StoredMemoryItem, std::less<>>;

// From 0 to 1. Per query word (the caller lower-cases them): 2 points when a tag equals it,
// else one partial match when a tag contains it, it contains a tag, or the lower-cased text
// contains it. (0.5 x partial matches + points) / (2 x words), capped at 1; 0 without words
// or without tags.
float memory_relevance_score(std::span<const std::string> query_words,
                             const StoredMemoryItem& item);

struct ScoredMemory {
  std::string content;  // a copy of the item's text
  float score = 0.0f;
  uint8_t flags = 0;

  bool operator==(const ScoredMemory&) const = default;
};

// A walk over `items` that scored_filter_next resumes where it stopped. The map and the words
// must outlive the scan and the map must not change during it.
struct MemoryScan {
  MemoryScan(const StoredMemoryMap& items, std::span<const std::string> query_words,
             float min_score, uint8_t flags)
      : items(&items),
        position(items.begin()),
        query_words(query_words),
        min_score(min_score),
        flags(flags) {}

  const StoredMemoryMap* items;
  StoredMemoryMap::const_iterator position;
  std::span<const std::string> query_words;
  float min_score;
  uint8_t flags;  // an item sharing any bit with these passes whatever its score
};

// The next item that shares a flag bit with the scan or scores at least its minimum; none at
// the end of the map.
std::optional<ScoredMemory> scored_filter_next(MemoryScan& scan);

}  // namespace ovrin::memory
