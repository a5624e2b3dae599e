/*
 * Scores a stored item against lower-cased query words, and walks a map of items yielding each one
 * whose flags overlap the scan's or whose score reaches its minimum. scored_filter_next calls
 * memory_relevance_score once per visited item and keeps its place in the MemoryScan, so each call
 * continues where the last one stopped.
 */
#include "memory/recall_filter.hpp"

#include <algorithm>
#include <string_view>

#include "platform/text/unicode.hpp"

namespace ovrin::memory {

float memory_relevance_score(std::span<const std::string> query_words,
                             const StoredMemoryItem& item) {
  if (query_words.empty() || item.tags.empty()) return 0.0f;
  const std::string lowered = text::to_lower(item.content);
  float points = 0.0f;
  float partial = 0.0f;
  for (const std::string& word : query_words) {
    bool exact = std::any_of(item.tags.begin(), item.tags.end(),
                             [&](const std::string& tag) { return tag == word; });
    // An exact tag match ends this word's checks, so one word never earns both points and a
    // partial.
    if (exact) {
      points += 2.0f;
      continue;
    }
    bool near = std::any_of(item.tags.begin(), item.tags.end(), [&](const std::string& tag) {
      return tag.find(word) != std::string::npos || word.find(tag) != std::string::npos;
    });
    if (near || lowered.find(word) != std::string::npos) partial += 1.0f;
  }
  // Each word gives at most 2, hence 2 x words below; one exact and one partial word over two
  // words give (0.5 + 2) / 4 = 0.625.
  float score = (0.5f * partial + points) / (2.0f * static_cast<float>(query_words.size()));
  return std::min(score, 1.0f);
}

std::optional<ScoredMemory> scored_filter_next(MemoryScan& scan) {
  while (scan.position != scan.items->end()) {
    const StoredMemoryItem& item = scan.position->second;
    // Advanced before the test, so the next call resumes after the item just returned.
    ++scan.position;
    float score = memory_relevance_score(scan.query_words, item);
    if ((item.flags & scan.flags) != 0 || score >= scan.min_score) {
      return ScoredMemory{item.content, score, item.flags};
    }
  }
  return std::nullopt;
}

}  // namespace ovrin::memory
