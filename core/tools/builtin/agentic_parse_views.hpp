// The agentic parse tool's views of a parsed document: the parse strategy (named or detected),
// the budgeted rendering of its blocks for the model, the per-strategy structural summary, and
// the one-line forms of a block location and of the default parser's settings. Counts and cuts
// are in characters (Unicode scalar values). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/parser_config.hpp"
#include "core/document_parser/document.hpp"

namespace ovrin::code {

enum class ParseStrategy : uint8_t { Auto = 0, Structured = 1, Narrative = 2, Tabular = 3, Code = 4 };

std::string_view parse_strategy_name(ParseStrategy strategy);
// Lower-cased "structured", "narrative", "tabular" or "code"; anything else is auto.
ParseStrategy parse_strategy(std::string_view text);
// By the path's extension, else tabular when more than half the lines hold two commas; never
// auto.
ParseStrategy detect_strategy(std::string_view path, std::string_view text);

// "source={}, page={}, ordinal={}" with the present parts.
std::string location_text(const BlockLocation& location);

struct LlmInput {
  std::string text;
  bool truncated = false;
  uint64_t blocks_included = 0;
};

// The title header and one piece per block while they fit `max_chars`; the first piece that
// does not fit is cut and marked "… [truncated]".
LlmInput render_llm_input(const ParsedDocument& doc, uint64_t max_chars);

// "\n## Structural Summary\n\n" and the outline, table summary or symbol list.
std::string structural_summary(const ParsedDocument& doc, ParseStrategy strategy);

// "unset", or "enabled={}, max_file_size_mb={}" and the OCR part.
std::string describe_parser_config(const std::optional<DefaultParserConfig>& config);

}  // namespace ovrin::code
