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

#include "memory/memory_item.hpp"
#include "platform/json/codec_record.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

// The weighting and pruning records belong to the memory library.
using memory::PrunePolicy;
using memory::RelevanceConfig;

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
