// Markdown with a YAML front matter block, as skill and agent files are written: the text is cut
// at the first two "---" wherever they stand; what comes before the first is ignored and any
// later "---" belongs to the body.
#pragma once

#include <optional>
#include <string_view>

#include "platform/text/unicode.hpp"

namespace ovrin::text {

struct FrontMatterSplit {
  std::string_view front;  // trimmed
  std::string_view body;   // trimmed
};

// Nothing when the text holds "---" less than twice.
inline std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
  constexpr std::string_view kMarker = "---";
  const std::size_t first = text.find(kMarker);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(kMarker, first + kMarker.size());
  if (second == std::string_view::npos) return std::nullopt;
  return FrontMatterSplit{
      trim(text.substr(first + kMarker.size(), second - first - kMarker.size())),
      trim(text.substr(second + kMarker.size()))};
}

}  // namespace ovrin::text
