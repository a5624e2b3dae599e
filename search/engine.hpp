// SearchEngine: one engine behind the meta-search. Engines are shared handles called from
// concurrent searches, so every operation must be safe to call concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/runtime/cancel.hpp"
#include "search/types.hpp"

namespace ovrin::search {

class SearchEngine {
 public:
  virtual ~SearchEngine() = default;

  virtual const EngineConfig& config() const = 0;
  // Hits in the engine's own order. Cancelling `token` (or dropping the task) abandons the
  // request.
  virtual rt::Task<Result<std::vector<SearchResult>, SearchError>> search(
      std::shared_ptr<const SearchQuery> query, rt::CancellationToken token) const = 0;

  const std::string& name() const { return config().name; }
  const std::string& shortcut() const { return config().shortcut; }
  double weight() const { return config().weight; }
  bool is_enabled() const { return config().enabled; }
};

using EngineHandle = std::shared_ptr<const SearchEngine>;

}  // namespace ovrin::search
