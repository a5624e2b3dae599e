/*
 * Picks which tools to offer the model for a request. request_words splits the request at white
 * space, trims non-alphanumeric code points from both ends of each piece and lower-cases it. score
 * weighs those words against one entry's keywords and name. select scores every entry, keeps those
 * passing the threshold or marked always, sorts them best first and cuts the list to the limits.
 * selection_text finds the request text in a conversation, and filter_definitions_by_name keeps
 * the definitions whose names were chosen.
 */
#include "core/agent/tool_selector.hpp"

#include <algorithm>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Works on whole decoded UTF-8 code points from each end, so multi-byte punctuation such as « is
// removed entire. A piece made only of punctuation becomes empty.
std::string_view trim_non_alphanumeric(std::string_view piece) {
  while (!piece.empty()) {
    text::Utf8Char c = text::decode_utf8_char(piece);
    if (text::is_alphanumeric(c.cp)) break;
    piece.remove_prefix(c.len);
  }
  while (!piece.empty()) {
    text::Utf8Char c = text::decode_last_utf8_char(piece);
    if (text::is_alphanumeric(c.cp)) break;
    piece.remove_suffix(c.len);
  }
  return piece;
}

std::vector<ToolSelection> every_entry(const std::map<std::string, ToolSelectorEntry>& entries,
                                       bool only_always) {
  std::vector<ToolSelection> out;
  for (const auto& [key, entry] : entries) {
    if (only_always && !entry.always) continue;
    // Every entry gets score 1 here, in the map's key order.
    out.push_back({entry.name, 1.0f, entry.always});
  }
  return out;
}

}  // namespace

std::vector<std::string> request_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : text::split_whitespace(text)) {
    std::string word = text::to_lower(trim_non_alphanumeric(piece));
    // The 2-byte floor is counted in bytes, so a single two-byte letter such as ü counts, while a
    // one-letter ASCII word does not.
    if (word.size() >= 2) words.push_back(std::move(word));
  }
  return words;
}

float ToolSelector::score(std::span<const std::string> words, const ToolSelectorEntry& entry) {
  // An entry without keywords scores 0, even when its name matches a word.
  if (words.empty() || entry.keywords.empty()) return 0.0f;
  std::string lower_name = text::to_lower(entry.name);
  float exact_points = 0.0f;
  float partial = 0.0f;
  for (const std::string& w : words) {
    // Keywords are compared as stored, so a keyword with capitals never equals a lower-cased word.
    bool exact = std::any_of(entry.keywords.begin(), entry.keywords.end(),
                             [&](const std::string& k) { return k == w; });
    if (exact) {
      exact_points += 2.0f;
      continue;
    }
    bool overlaps = std::any_of(entry.keywords.begin(), entry.keywords.end(),
                                [&](const std::string& k) {
                                  return k.find(w) != std::string::npos ||
                                         w.find(k) != std::string::npos;
                                });
    // Each non-exact word that overlaps a keyword in either direction, or lies in the lower-cased
    // name, adds one point, halved below. With keywords read, file and words read, files: 2 exact
    // + 0.5 partial over 4 gives 0.625. Repeated words count each time.
    if (overlaps || lower_name.find(w) != std::string::npos) partial += 1.0f;
  }
  float s = (partial * 0.5f + exact_points) / (static_cast<float>(words.size()) * 2.0f);
  return std::min(s, 1.0f);
}

std::vector<ToolSelection> ToolSelector::select(std::string_view text, std::size_t limit) const {
  // When disabled, max_tools and limit are ignored.
  if (!enabled) return every_entry(entries, false);
  std::vector<std::string> words = request_words(text);
  // With no usable word, the always entries are returned whatever include_always, max_tools and
  // limit say.
  if (words.empty()) return every_entry(entries, true);

  std::vector<ToolSelection> kept;
  for (const auto& [key, entry] : entries) {
    float s = score(words, entry);
    // An always entry kept through include_always carries its real score, possibly 0, so it sorts
    // after the scored entries.
    if ((entry.always && include_always) || s >= threshold) {
      kept.push_back({entry.name, s, entry.always});
    }
  }
  auto by_score = [](const ToolSelection& a, const ToolSelection& b) { return a.score > b.score; };
  // stable_sort keeps the map's name order among equal scores.
  std::stable_sort(kept.begin(), kept.end(), by_score);
  // A limit or max_tools of 0 gives an empty selection.
  kept.resize(std::min({kept.size(), max_tools, limit}));
  return kept;
}

std::string_view selection_text(std::span<const Message> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    for (const ContentBlock& block : it->content) {
      // The view points into the message, so it is valid only while messages lives.
      if (const auto* t = std::get_if<TextBlock>(&block)) return t->text;
    }
  }
  return {};
}

std::vector<ToolDefinition> filter_definitions_by_name(std::span<const ToolDefinition> definitions,
                                                       const std::set<std::string>& names) {
  std::vector<ToolDefinition> out;
  for (const ToolDefinition& def : definitions) {
    // Names missing from the definitions are ignored, and the result follows the definitions'
    // order, not the set's.
    if (names.contains(def.name)) out.push_back(def);
  }
  return out;
}

}  // namespace ovrin::code
