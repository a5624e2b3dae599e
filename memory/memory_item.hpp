// A remembered fact (MemoryItem) with its kind, builders and relevance score, and the library's
// two settings records: the weighting of relevance and the pruning policy. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/codec_record.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/writer.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::memory {

using time::UtcTime;
using time::WideUtcTime;

enum class MemoryType : uint8_t { Episodic, Semantic, Procedural, Working };

constexpr auto json_enum(MemoryType) {
  return json::choice<MemoryType>("episodic", "semantic", "procedural", "working");
}

std::string_view memory_type_name(MemoryType t);

// relevance = importance_weight x importance + recency_weight x e^(-age / decay_days).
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

// What pruning removes: memories older than max_age_days and less important than
// min_importance_to_keep; then, when max_items is not 0, all but the max_items most relevant.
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

// The score at `now`, in 32-bit arithmetic: the age in whole seconds (truncated toward zero)
// decays over decay_days; a timestamp after `now` scores above the importance part.
float relevance_at(float importance, WideUtcTime timestamp, WideUtcTime now,
                   const RelevanceConfig& config = {});

struct MemoryItem {
  std::string id;
  std::string content;
  WideUtcTime timestamp;  // any date-time a file holds, beyond UtcTime's years too
  float importance = 0.5F;
  std::vector<std::string> tags;  // in the order added; repeats allowed
  MemoryType memory_type = MemoryType::Episodic;
  std::map<std::string, std::string> metadata;
  uint32_t access_count = 0;
  std::optional<WideUtcTime> last_accessed;
  // `content` lower-cased; kept in memory only (empty on an item read from its file).
  std::string content_lower;

  bool operator==(const MemoryItem&) const = default;

  // A fresh v4 UUID, the current time, importance 0.5, episodic.
  static MemoryItem create(std::string content);

  // Clamped to 0..1; a NaN becomes 0 (a file cannot hold it).
  MemoryItem with_importance(float importance) &&;
  MemoryItem with_tag(std::string tag) &&;
  MemoryItem with_type(MemoryType type) &&;
  MemoryItem with_metadata(std::string key, std::string value) &&;

  // relevance_at now with the default weighting.
  float relevance() const;
};

// The file-safe form of an id: "/" and "\\" become "_", then each ".." (from the left, never
// overlapping) becomes "_".
std::string sanitize_id(std::string_view id);

// Text forms shared by the files and the answers handed on: RFC 3339 in UTC, and an
// importance as its shortest 32-bit decimal (null when not finite).
void write_item(json::Writer& w, const MemoryItem& item);
// A list of items as one compact JSON array (content_lower left out).
std::string items_to_json(const std::vector<MemoryItem>& items);

}  // namespace ovrin::memory
