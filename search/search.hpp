// Search: the meta-search. Asks every selected engine at once, each under its own time limit,
// merges the hits by normalised URL, scores and sorts them, and keeps each engine's health
// (three failures in a row suspend it for sixty seconds). Safe to use from several tasks at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/time/clock.hpp"
#include "search/engine.hpp"

namespace ovrin::search {

// Leading "https://" repetitions, then "http://" ones, and trailing '/' removed; then full
// Unicode lower-casing.
std::string normalize_url(std::string_view url);

struct EngineHealth {
  std::uint32_t consecutive_failures = 0;
  std::optional<time::SteadyTime> suspended_until;
};

// Not synchronised: the Search holds it under its mutex.
class HealthMonitor {
 public:
  HealthMonitor(std::uint32_t max_failures, std::chrono::seconds suspend_duration,
                std::shared_ptr<const time::Clock> clock);

  void record_success(const std::string& name);
  void record_failure(const std::string& name);
  bool is_suspended(const std::string& name) const;
  const EngineHealth* health(const std::string& name) const;

 private:
  std::uint32_t max_failures_;
  std::chrono::seconds suspend_duration_;
  std::shared_ptr<const time::Clock> clock_;
  std::unordered_map<std::string, EngineHealth> table_;
};

class Search {
 public:
  // No engines, health of 3 failures and 60 seconds on `clock`, an own limit of 5 seconds.
  explicit Search(std::shared_ptr<const time::Clock> clock = time::SystemClock::shared());

  void add_engine(EngineHandle engine);
  // Bounds every engine search together with the engine's own limit: the smaller one holds.
  void set_timeout(std::chrono::seconds limit) { timeout_ = limit; }

  std::vector<EngineHandle> available_engines(const SearchQuery& query) const;
  rt::Task<Result<SearchResults, SearchError>> search(std::shared_ptr<const SearchQuery> query,
                                                      rt::CancellationToken token) const;

  using EngineHits = std::pair<std::string, std::vector<SearchResult>>;
  static SearchResults merge_results(const std::map<std::string, double>& weights,
                                     std::vector<EngineHits> per_engine);

  // For tests: the health entry of an engine name, if any.
  std::optional<EngineHealth> health(const std::string& name) const;

 private:
  std::vector<EngineHandle> engines_;
  std::map<std::string, double> weights_;
  std::chrono::seconds timeout_{5};
  std::shared_ptr<const time::Clock> clock_;
  mutable std::mutex mu_;
  mutable HealthMonitor health_;
};

}  // namespace ovrin::search
