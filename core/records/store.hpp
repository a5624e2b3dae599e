// Records of the session file and the memory index that are read back from storage: the
// context-window use of a session (ContextUsage) and one memory index entry (IndexEntry) with
// the memory kinds. Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/codec_extras.hpp"
#include "platform/json/schema.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

enum class MemoryType { Episodic, Semantic, Procedural, Working };
constexpr auto json_enum(MemoryType) {
  return ovrin::json::choice<MemoryType>("episodic", "semantic", "procedural", "working");
}
std::string_view memory_type_name(MemoryType t);

struct ContextUsage {
  uint64_t used_tokens = 0;
  uint64_t max_tokens = 0;
  NullAsDefault<float> percent;  // a non-finite value is stored as null and reads back as 0
  uint64_t turns = 0;

  bool operator==(const ContextUsage&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ContextUsage>("ContextUsage", field("used_tokens", &ContextUsage::used_tokens),
                                field("max_tokens", &ContextUsage::max_tokens),
                                field("percent", &ContextUsage::percent),
                                field("turns", &ContextUsage::turns));
  }
};

// One entry of the memory index: enough of a memory item to search it without loading it.
struct IndexEntry {
  std::string id;
  std::string content_lower;
  std::vector<std::string> tags;
  NullAsDefault<float> importance;  // stored null (not finite) reads back as 0
  ovrin::time::UtcTime timestamp{};
  MemoryType memory_type = MemoryType::Episodic;

  bool operator==(const IndexEntry&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<IndexEntry>("IndexEntry", field("id", &IndexEntry::id),
                              field("content_lower", &IndexEntry::content_lower),
                              field("tags", &IndexEntry::tags),
                              field("importance", &IndexEntry::importance),
                              field("timestamp", &IndexEntry::timestamp),
                              field("memory_type", &IndexEntry::memory_type));
  }
};

}  // namespace ovrin::code
