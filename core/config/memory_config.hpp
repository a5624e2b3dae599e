// The `memory` section of the configuration: relevance weighting, the capacities of the
// short-term and working tiers, and the optional pruning of long-term memories.
// Plain values with their JSON descriptions; thread-safe as values. A prune interval of 0 is
// refused when read (a pruning loop without a pause would spin).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/json/codec_record.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

// How memories are ranked: importance * importance_weight + recency_weight * e^(-age/decay).
struct RelevanceConfig {
  float decay_days = 30.0F;
  float importance_weight = 0.7F;
  float recency_weight = 0.3F;

  bool operator==(const RelevanceConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = RelevanceConfig;
    return record<C>("RelevanceConfig", field("decayDays", &C::decay_days).with_default(),
                     field("importanceWeight", &C::importance_weight).with_default(),
                     field("recencyWeight", &C::recency_weight).with_default());
  }
};

// What a prune run removes: items older than max_age_days unless at least as important as
// min_importance_to_keep; then, when max_items is not 0, the least relevant beyond that count.
struct PrunePolicy {
  uint32_t max_age_days = 90;
  float min_importance_to_keep = 0.5F;
  size_t max_items = 0;

  bool operator==(const PrunePolicy&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = PrunePolicy;
    return record<C>("PrunePolicy", field("maxAgeDays", &C::max_age_days).with_default(),
                     field("minImportanceToKeep", &C::min_importance_to_keep).with_default(),
                     field("maxItems", &C::max_items).with_default().as_usize());
  }
};

inline constexpr uint64_t kDefaultPruneIntervalSecs = 3600;

struct MemoryConfig {
  RelevanceConfig relevance;
  size_t max_short_term = 100;
  size_t max_working = 10;
  std::optional<PrunePolicy> prune_policy;  // absent: nothing is pruned
  uint64_t prune_interval_secs = kDefaultPruneIntervalSecs;  // used only with a prune policy

  bool operator==(const MemoryConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = MemoryConfig;
    return record<C>("MemoryConfig", field("relevance", &C::relevance).with_default(),
                     field("maxShortTerm", &C::max_short_term).with_default().as_usize(),
                     field("maxWorking", &C::max_working).with_default().as_usize(),
                     field("prunePolicy", &C::prune_policy).with_default(),
                     field("pruneIntervalSecs", &C::prune_interval_secs).with_default());
  }

  // The reading error for a zero prune interval, or nothing when the record is acceptable.
  std::optional<std::string> check() const;
};

}  // namespace ovrin::code

namespace ovrin::json {

// The record codec, followed by the check of the prune interval.
template <>
struct Codec<ovrin::code::MemoryConfig> {
  using T = ovrin::code::MemoryConfig;
  static const auto& desc() {
    static const auto d = T::json_record();
    return d;
  }
  template <class Out>
  static void write(Out& o, const T& v) {
    detail::write_record(o, desc(), v);
  }
  static bool read(Reader& in, T& out, Hint) {
    if (!detail::read_record(in, desc(), out, {})) return false;
    if (auto message = out.check()) return in.fail_data(std::move(*message));
    return true;
  }
  template <class N>
  static bool read(N& n, T& out, TreeIn& t, Hint) {
    if (!detail::read_record(n, desc(), out, t, {})) return false;
    if (auto message = out.check()) return t.fail(std::move(*message));
    return true;
  }
};

}  // namespace ovrin::json
