/*
 * Runs one query across the chosen engines at once and merges their hits into one ranked list.
 * Search::search picks engines with available_engines, runs each through run_engine under its own
 * limit in a JoinSet, and files the outcomes by engine index into successes and failures. It then
 * updates the HealthMonitor under mu_, which suspends an engine for sixty seconds after three
 * failures in a row. merge_results joins hits by normalized URL and scores them.
 */
#include "search/search.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::search {

namespace {

constexpr std::string_view kLogTarget = "ovrin_search::search";

// A set hits means success, even when empty; otherwise error holds the reason.
struct Outcome {
  std::string name;
  std::optional<std::vector<SearchResult>> hits;
  std::string error;
};

// One engine's search under its limit; the limit's expiry cancels the search and its transfer.
rt::Task<Outcome> run_engine(EngineHandle engine, std::shared_ptr<const SearchQuery> query,
                             std::chrono::seconds limit, rt::CancellationToken token) {
  Outcome out{engine->name(), std::nullopt, {}};
  if (limit.count() == 0) {
    // No time at all: the engine is not asked (a race with a zero timer is no answer).
    OVRIN_WARN(kLogTarget, "Engine {} timed out", out.name);
    out.error = "timed out";
    co_return out;
  }
  // An empty outer result means the limit expired; an error inside it means the engine failed. The
  // three branches follow that nesting.
  auto r = co_await rt::timeout(limit, engine->search(std::move(query), std::move(token)));
  if (!r) {
    OVRIN_WARN(kLogTarget, "Engine {} timed out", out.name);
    out.error = "timed out";
  } else if (!*r) {
    out.error = r->error().message();
    OVRIN_WARN(kLogTarget, "Engine {} failed: {}", out.name, out.error);
  } else {
    OVRIN_DEBUG(kLogTarget, "Engine {} returned {} results", out.name, (*r)->size());
    out.hits = std::move(**r);
  }
  co_return out;
}

// Tags each outcome with its engine's index, since join_next yields tasks in completion order.
rt::Task<std::pair<std::size_t, Outcome>> numbered(std::size_t index, rt::Task<Outcome> task) {
  Outcome o = co_await std::move(task);
  co_return std::pair<std::size_t, Outcome>{index, std::move(o)};
}

}  // namespace

std::string normalize_url(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.ends_with('/')) url.remove_suffix(1);
  return text::to_lower(url);
}

HealthMonitor::HealthMonitor(std::uint32_t max_failures, std::chrono::seconds suspend_duration,
                             std::shared_ptr<const time::Clock> clock)
    : max_failures_(max_failures), suspend_duration_(suspend_duration), clock_(std::move(clock)) {}

void HealthMonitor::record_success(const std::string& name) {
  // operator[] adds an entry the first time a name is seen, so health() finds every engine that
  // has finished a search.
  EngineHealth& h = table_[name];
  h.consecutive_failures = 0;
  h.suspended_until.reset();
}

void HealthMonitor::record_failure(const std::string& name) {
  EngineHealth& h = table_[name];
  ++h.consecutive_failures;
  // With a maximum of 3 the third failure in a row suspends, and each later failure pushes the end
  // of the suspension forward again.
  if (h.consecutive_failures >= max_failures_) {
    h.suspended_until = clock_->now_steady() + suspend_duration_;
  }
}

bool HealthMonitor::is_suspended(const std::string& name) const {
  auto it = table_.find(name);
  // Suspension ends on its own when the clock passes suspended_until, but the failure count stays,
  // so one more failure suspends the engine again at once.
  return it != table_.end() && it->second.suspended_until &&
         clock_->now_steady() < *it->second.suspended_until;
}

const EngineHealth* HealthMonitor::health(const std::string& name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

Search::Search(std::shared_ptr<const time::Clock> clock)
    : clock_(clock), health_(3, std::chrono::seconds(60), std::move(clock)) {}

void Search::add_engine(EngineHandle engine) {
  // Keyed by name, so a later engine with the same name replaces the earlier weight.
  weights_[engine->name()] = engine->weight();
  engines_.push_back(std::move(engine));
}

std::vector<EngineHandle> Search::available_engines(const SearchQuery& query) const {
  std::vector<EngineHandle> out;
  std::lock_guard lk(mu_);
  for (const EngineHandle& e : engines_) {
    if (!e->is_enabled()) continue;
    if (health_.is_suspended(e->name())) {
      OVRIN_DEBUG(kLogTarget, "Engine {} is suspended, skipping", e->name());
      continue;
    }
    bool keep = false;
    // A non-empty engine list selects by shortcut and ignores categories; otherwise an engine must
    // share a category with the query, so an empty category list selects none.
    if (!query.engines.empty()) {
      keep = std::find(query.engines.begin(), query.engines.end(), e->shortcut()) !=
             query.engines.end();
    } else {
      for (SearchCategory c : query.categories) {
        const auto& cats = e->config().categories;
        if (std::find(cats.begin(), cats.end(), c) != cats.end()) keep = true;
      }
    }
    if (keep) out.push_back(e);
  }
  return out;
}

rt::Task<Result<SearchResults, SearchError>> Search::search(
    std::shared_ptr<const SearchQuery> query, rt::CancellationToken token) const {
  if (engines_.empty()) co_return unexpected(SearchError{SearchError::Kind::kNoEngines, {}});
  if (text::trim(query->query).empty()) {
    co_return unexpected(SearchError{SearchError::Kind::kInvalidQuery, "Query cannot be empty"});
  }
  const time::SteadyTime start = clock_->now_steady();
  std::vector<EngineHandle> selected = available_engines(*query);
  OVRIN_DEBUG(kLogTarget, "Searching {} engines", selected.size());

  std::vector<std::optional<Outcome>> outcomes(selected.size());
  {
    // Dropping the set (the caller cancelled) aborts every engine search at once.
    rt::JoinSet<std::pair<std::size_t, Outcome>> set;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      // The engine's timeout is read as seconds; an engine allowing 5 under a search timeout of 1
      // gets 1.
      auto limit = std::min(std::chrono::seconds(selected[i]->config().timeout), timeout_);
      // Each engine gets a child token, so cancelling the caller's token reaches every engine.
      set.spawn(numbered(i, run_engine(selected[i], query, limit, token.child())));
    }
    while (auto done = co_await set.join_next()) {
      if (!*done) continue;  // an engine task cannot fail; an abort leaves its slot empty
      outcomes[(*done)->first] = std::move((*done)->second);
    }
  }

  std::vector<EngineHits> successes;
  std::vector<std::pair<std::string, std::string>> failures;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // An empty slot means the task was aborted; it counts as timed out, named from selected
    // because no Outcome exists.
    if (!outcomes[i]) {
      failures.emplace_back(selected[i]->name(), "timed out");
    } else if (outcomes[i]->hits) {
      successes.emplace_back(outcomes[i]->name, std::move(*outcomes[i]->hits));
    } else {
      failures.emplace_back(outcomes[i]->name, std::move(outcomes[i]->error));
    }
  }
  {
    // Recorded only after all engines finish, under mu_, which also guards the reads in
    // available_engines and health.
    std::lock_guard lk(mu_);
    for (const auto& s : successes) health_.record_success(s.first);
    for (const auto& f : failures) health_.record_failure(f.first);
  }
  SearchResults out = merge_results(weights_, std::move(successes));
  out.errors = std::move(failures);
  out.search_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now_steady() - start)
          .count());
  co_return out;
}

SearchResults Search::merge_results(const std::map<std::string, double>& weights,
                                    std::vector<EngineHits> per_engine) {
  std::unordered_map<std::string, std::size_t> index;
  std::vector<SearchResult> merged;
  for (auto& [engine, hits] : per_engine) {
    // Positions are 1-based ranks within each engine's own list.
    std::uint32_t position = 0;
    for (SearchResult& hit : hits) {
      ++position;
      std::string key = normalize_url(hit.url);
      auto it = index.find(key);
      if (it == index.end()) {
        hit.engines.insert(engine);
        hit.positions.push_back(position);
        index.emplace(std::move(key), merged.size());
        merged.push_back(std::move(hit));
        continue;
      }
      SearchResult& stored = merged[it->second];
      stored.engines.insert(engine);
      stored.positions.push_back(position);
      // Among duplicates the longer title and snippet are kept; on a tie the one seen first stays.
      if (hit.title.size() > stored.title.size()) stored.title = std::move(hit.title);
      if (hit.content.size() > stored.content.size()) stored.content = std::move(hit.content);
    }
  }
  for (SearchResult& r : merged) {
    // Score is the product of engine weights, times the engine count, times the sum of 1/position.
    // A hit ranked 1 and 2 by two weight-1.0 engines scores 1 × 2 × (1 + 0.5) = 3.0; a single
    // rank-1 hit scores 1.0. A name missing from weights counts as 1.0.
    double w = 1.0;
    for (const std::string& name : r.engines) {
      auto it = weights.find(name);
      w *= it == weights.end() ? 1.0 : it->second;
    }
    w *= static_cast<double>(r.engines.size());
    double score = 0.0;
    for (std::uint32_t p : r.positions) score += w / static_cast<double>(p);
    r.score = score;
  }
  // Stable, so equal scores keep the order in which hits were first seen.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  SearchResults out;
  out.results = std::move(merged);
  return out;
}

std::optional<EngineHealth> Search::health(const std::string& name) const {
  std::lock_guard lk(mu_);
  const EngineHealth* h = health_.health(name);
  // Returns a copy, so the caller holds nothing that points into the table after the lock is
  // released.
  return h == nullptr ? std::nullopt : std::optional<EngineHealth>(*h);
}

}  // namespace ovrin::search
