/*
 * Decides whether a model reply looks unfinished. It flags an empty or whitespace-only reply, a
 * short single line ending in a colon, ellipsis or comma, and any text containing one of the
 * intent phrases.
 */
#include "core/agent/continuation.hpp"

#include <array>
#include <string>

#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

constexpr std::array<std::string_view, 15> kIntentPhrases{
    "i'll ",      "i will ",    "let me ",     "i need to ",  "i should ",
    "next, i",    "first, i",   "now i",       "i'll start",  "i'll begin",
    "i'll now",   "let's start", "let's begin", "to do this", "i'm going to",
};

}  // namespace

bool looks_incomplete(std::string_view reply) {
  std::string_view trimmed = text::trim(reply);
  if (trimmed.empty()) return true;
  if (trimmed.size() < 80 && trimmed.find('\n') == std::string_view::npos) {
    if (trimmed.ends_with(':') || trimmed.ends_with("...") || trimmed.ends_with("\u2026") ||
        trimmed.ends_with(',')) {
      return true;
    }
  }
  std::string lower = text::to_lower(trimmed);
  for (std::string_view phrase : kIntentPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ovrin::code
