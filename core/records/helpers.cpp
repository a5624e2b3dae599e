/*
 * Implements the header's helpers. Argument text becomes JSON or falls back to a string, a clock
 * difference is clamped to at least one millisecond, and a line scan keeps declarations by fixed
 * keyword prefixes.
 */
#include "core/records/helpers.hpp"

#include <array>
#include <chrono>

#include "platform/json/reader.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

json::Value parse_json_or_string(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  // Blank input returns null before any parse, so whitespace-only text never becomes a JSON
  // string.
  if (trimmed.empty()) return json::Value();
  auto parsed = json::parse(trimmed);
  if (parsed) return std::move(*parsed);
  // Any parse failure, trailing content such as "[1] [2]" included, returns the trimmed text
  // rather than the original.
  return json::Value(trimmed);
}

uint64_t elapsed_ms_nonzero(time::SteadyTime start, time::SteadyTime now) {
  uint64_t ms = 0;
  // Guards the unsigned cast: a `now` earlier than `start` would give a negative count.
  if (now > start) {
    ms = static_cast<uint64_t>(std::chrono::duration_cast<time::Millis>(now - start).count());
  }
  // Spans under a millisecond truncate to 0 and are lifted to 1; for example, 999,999 ns gives 1.
  return ms == 0 ? 1 : ms;
}

uint64_t elapsed_ms_nonzero(time::SteadyTime start) {
  return elapsed_ms_nonzero(start, std::chrono::steady_clock::now());
}

bool is_symbol_line(std::string_view trimmed_line) {
  static constexpr std::array<std::string_view, 15> kPrefixes = {
      "fn ",         "pub fn ", "async fn ", "pub async fn ", "struct ",
      "pub struct ", "enum ",   "pub enum ", "trait ",        "pub trait ",
      "impl ",       "def ",    "class ",    "function ",     "func "};
  for (std::string_view p : kPrefixes) {
    if (trimmed_line.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string_view> symbol_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest is the last line and `text` empties, ending the loop; a final
    // "\n" leaves nothing, so no empty trailing line is scanned.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Only a "\r" right before "\n" is dropped here; a "\r" ending an unterminated last line is
    // removed by the trim instead.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (is_symbol_line(trimmed)) out.push_back(trimmed);
  }
  return out;
}

}  // namespace ovrin::code
