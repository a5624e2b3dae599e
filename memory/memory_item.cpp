/*
 * Creates memory items, scores them and writes them as JSON. create stamps a new item with a v4
 * UUID, the current time and a lowercased copy of its content. The rvalue-qualified with_* setters
 * then chain on that temporary. relevance adds weighted importance to an exponentially decaying
 * recency. write_item emits every field in a fixed key order for items_to_json.
 */
#include "memory/memory_item.hpp"

#include <cmath>
#include <utility>

#include "platform/base/uuid.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time/rfc3339.hpp"

namespace ovrin::memory {

std::string_view memory_type_name(MemoryType t) {
  switch (t) {
    case MemoryType::Episodic: return "episodic";
    case MemoryType::Semantic: return "semantic";
    case MemoryType::Procedural: return "procedural";
    case MemoryType::Working: return "working";
  }
  // Reached only for a value outside the four enumerators, which is written as "episodic".
  return "episodic";
}

// Built with -ffp-contract=off: each product is rounded to 32 bits before the sum, so scores
// are the same on every machine.
float relevance_at(float importance, WideUtcTime timestamp, WideUtcTime now,
                   const RelevanceConfig& config) {
  // The difference of two times may exceed 64-bit nanoseconds; whole seconds truncate toward 0.
  const __int128 nanos = time::nanos_between(timestamp, now);
  const auto seconds = static_cast<int64_t>(nanos / 1'000'000'000);
  // E.g. an item exactly one day old with decay_days 1 gives scaled = -1 and recency ≈ 0.368; a
  // future timestamp gives a positive exponent and recency above 1.
  const float scaled = static_cast<float>(seconds) / -86400.0F / config.decay_days;
  const float recency = std::exp(scaled);
  const float weighted_importance = importance * config.importance_weight;
  const float weighted_recency = recency * config.recency_weight;
  return weighted_importance + weighted_recency;
}

MemoryItem MemoryItem::create(std::string content) {
  MemoryItem item;
  item.id = uuid_v4();
  // The lowercased copy is taken before `content` is moved from below.
  item.content_lower = text::to_lower(content);
  item.content = std::move(content);
  item.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  return item;
}

MemoryItem MemoryItem::with_importance(float value) && {
  // NaN is checked first because every comparison with NaN is false, so it would otherwise pass
  // through unclamped.
  if (std::isnan(value)) {
    value = 0.0F;
  } else if (value < 0.0F) {
    value = 0.0F;
  } else if (value > 1.0F) {
    // E.g. 1.5 becomes 1 and -0.2 becomes 0, keeping importance in [0, 1].
    value = 1.0F;
  }
  importance = value;
  return std::move(*this);
}

// Tags are appended without deduplication.
MemoryItem MemoryItem::with_tag(std::string tag) && {
  tags.push_back(std::move(tag));
  return std::move(*this);
}

MemoryItem MemoryItem::with_type(MemoryType type) && {
  memory_type = type;
  return std::move(*this);
}

MemoryItem MemoryItem::with_metadata(std::string key, std::string value) && {
  // A repeated key replaces its earlier value.
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

float MemoryItem::relevance() const {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Uses relevance_at's default configuration, so scores change as wall-clock time passes.
  return relevance_at(importance, timestamp, now);
}

std::string sanitize_id(std::string_view id) {
  std::string first;
  first.reserve(id.size());
  // Both slash kinds become '_' first, so separators cannot survive into a path component.
  for (char c : id) first.push_back(c == '/' || c == '\\' ? '_' : c);
  std::string out;
  out.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    // Each ".." pair becomes one '_', consuming both dots: "a/../b" becomes "a_.._b", then
    // "a___b"; "..." becomes "_.".
    if (first[i] == '.' && i + 1 < first.size() && first[i + 1] == '.') {
      out.push_back('_');
      ++i;
    } else {
      out.push_back(first[i]);
    }
  }
  return out;
}

void write_item(json::Writer& w, const MemoryItem& item) {
  w.begin_object();
  w.key("id");
  w.string(item.id);
  w.key("content");
  w.string(item.content);
  w.key("timestamp");
  w.string(time::format_rfc3339_wide(item.timestamp));
  w.key("importance");
  w.f32(item.importance);
  w.key("tags");
  w.begin_array();
  for (const std::string& tag : item.tags) w.string(tag);
  w.end_array();
  w.key("memory_type");
  w.string(memory_type_name(item.memory_type));
  w.key("metadata");
  w.begin_object();
  for (const auto& [key, value] : item.metadata) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.key("access_count");
  w.u64(item.access_count);
  w.key("last_accessed");
  // An item never accessed writes null rather than omitting the key.
  if (item.last_accessed) {
    w.string(time::format_rfc3339_wide(*item.last_accessed));
  } else {
    w.null();
  }
  w.end_object();
}

std::string items_to_json(const std::vector<MemoryItem>& items) {
  // Compact layout; an empty vector gives "[]".
  json::Writer w(json::Layout::Compact);
  w.begin_array();
  for (const MemoryItem& item : items) write_item(w, item);
  w.end_array();
  return std::move(w).take();
}

}  // namespace ovrin::memory
