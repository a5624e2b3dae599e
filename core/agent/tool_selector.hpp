// Narrowing the tools offered to the model to those whose keywords meet the words of the user's
// latest request, and the filter that keeps the chosen definitions. A selector is a plain value;
// selection only reads it, so one selector may serve concurrent turns.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"

namespace ovrin::code {

struct ToolSelectorEntry {
  std::string name;
  std::vector<std::string> keywords;  // compared with lower-cased request words as stored
  bool always = false;                // offered even without a relevant word

  bool operator==(const ToolSelectorEntry&) const = default;
};

struct ToolSelection {
  std::string name;
  float score = 0.0f;  // 0 to 1
  bool always = false;

  bool operator==(const ToolSelection&) const = default;
};

struct ToolSelector {
  std::map<std::string, ToolSelectorEntry> entries;  // by tool name
  std::size_t max_tools = 10;
  float threshold = 0.1f;
  bool include_always = true;
  bool enabled = true;

  bool operator==(const ToolSelector&) const = default;

  // Disabled: every entry with score 1. No usable word: the `always` entries with score 1.
  // Otherwise the entries scoring at least `threshold` (or marked `always` with
  // `include_always`), best first, at most min(max_tools, limit).
  std::vector<ToolSelection> select(std::string_view text, std::size_t limit) const;

  // Per word: 2 points for a keyword equal to it, else half a point for a keyword containing it
  // or contained in it, or for the lower-cased name containing it; over 2 x words, capped at 1.
  // 0 without words or without keywords.
  static float score(std::span<const std::string> words, const ToolSelectorEntry& entry);
};

// The request's words: pieces between white space, trimmed of non-alphanumeric characters at
// both ends, lower-cased, kept when at least 2 bytes long; repeats kept.
std::vector<std::string> request_words(std::string_view text);

// The text selection looks at: the first text block of the last "user" message that has one
// (tool-result messages are passed over); empty when there is none.
std::string_view selection_text(std::span<const Message> messages);

// Copies of the definitions whose name is in `names`, in the definitions' order.
std::vector<ToolDefinition> filter_definitions_by_name(std::span<const ToolDefinition> definitions,
                                                       const std::set<std::string>& names);

}  // namespace ovrin::code
