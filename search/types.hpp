// The records every search engine shares: the query, an engine's identity, a hit, the outcome
// of a search and the error set, plus the percent-coding the engines build URLs with.
// Plain value types; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::search {

enum class SearchCategory : std::uint8_t { kGeneral = 0 };
enum class SafeSearch : std::uint8_t { kOff = 0, kModerate = 1, kStrict = 2 };
enum class TimeRange : std::uint8_t { kDay = 0, kWeek = 1, kMonth = 2, kYear = 3 };

struct SearchQuery {
  // The words searched for, category General, any engine, page 1, safe search off.
  explicit SearchQuery(std::string text) : query(std::move(text)) {}

  std::string query;  // passed to the engines unchanged
  std::vector<SearchCategory> categories{SearchCategory::kGeneral};
  std::vector<std::string> engines;  // shortcuts; empty: select by category
  std::uint32_t page = 1;            // 1-based
  SafeSearch safe_search = SafeSearch::kOff;
  std::optional<TimeRange> time_range;
};

struct EngineConfig {
  std::string name;      // display name, key of the weight and health tables
  std::string shortcut;  // matched against SearchQuery::engines
  std::vector<SearchCategory> categories{SearchCategory::kGeneral};
  double weight = 1.0;
  std::uint64_t timeout = 5;  // seconds, for each search of the engine
  bool enabled = true;
};

struct SearchResult {
  std::string url;
  std::string title;
  std::string content;
  std::vector<std::uint32_t> positions;  // filled by the merge
  std::set<std::string> engines;         // filled by the merge
  double score = 0.0;

  bool operator==(const SearchResult&) const = default;
};

struct SearchResults {
  std::vector<SearchResult> results;                        // highest score first
  std::vector<std::pair<std::string, std::string>> errors;  // (engine name, text), engine order
  std::uint64_t search_time_ms = 0;
};

struct SearchError {
  enum class Kind { kHttp, kParse, kTimeout, kNoEngines, kInvalidQuery };
  Kind kind;
  std::string detail;  // the client's description, or the parse / query text

  static SearchError http(std::string d) { return {Kind::kHttp, std::move(d)}; }
  static SearchError parse(std::string d) { return {Kind::kParse, std::move(d)}; }

  // "HTTP request failed: {}", "Failed to parse response: {}", "Search timeout exceeded",
  // "No search engines configured", "Invalid query: {}".
  std::string message() const;
  bool operator==(const SearchError&) const = default;
};

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// "%" and two hex digits (either case) to the byte; anything else, "+" included, unchanged.
std::string percent_decode(std::string_view text);

}  // namespace ovrin::search
