/*
 * Builds text views of a ParsedDocument for the agentic_parse tool: strategy names and detection,
 * location strings, a character-budgeted rendering for the model, and a structural summary.
 * detect_strategy tries fixed extension lists before a comma-count heuristic on the text.
 * render_llm_input adds the title header and then one piece per block until the budget runs out,
 * counting characters rather than bytes. structural_summary lists tables for tabular and symbols
 * for code; tabular without table blocks, and the remaining strategies, fall back to a capped
 * outline of titles, labels, locations and quoted lines.
 */
#include "core/tools/builtin/agentic_parse_views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/records/helpers.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Gives the outline's human-readable headings; the model input uses block_kind_name instead. The
// trailing return covers values outside the listed enumerators.
std::string_view kind_title(BlockKind kind) {
  switch (kind) {
    case BlockKind::Paragraph: return "Paragraph";
    case BlockKind::Heading: return "Heading";
    case BlockKind::Table: return "Table";
    case BlockKind::Section: return "Section";
    case BlockKind::Metadata: return "Metadata";
    case BlockKind::Slide: return "Slide";
    case BlockKind::EmailHeader: return "Email Header";
    case BlockKind::Code: return "Code";
    case BlockKind::Raw: return "Raw Content";
  }
  return "Paragraph";
}

bool among(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Lines are trimmed, and lines that are blank after trimming are dropped.
std::vector<std::string_view> non_blank_lines(std::string_view text_in) {
  std::vector<std::string_view> out;
  for (std::string_view line : text_lines(text_in)) {
    std::string_view t = text::trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Shows at most 12 blocks and quotes at most 3 non-blank lines of each, counting the rest. The
// title is printed untrimmed here, unlike in render_llm_input, and a blank label falls back to the
// kind title.
void outline_summary(const ParsedDocument& doc, std::string& out) {
  if (doc.title) out += fmt::format("### {}\n\n", *doc.title);
  constexpr size_t kBlocks = 12;
  for (size_t i = 0; i < std::min(kBlocks, doc.blocks.size()); ++i) {
    const DocumentBlock& b = doc.blocks[i];
    const bool labelled = b.label && !text::trim(*b.label).empty();
    out += fmt::format("### {}\n\n", labelled ? std::string_view(*b.label) : kind_title(b.kind));
    if (b.location) {
      std::string loc = location_text(*b.location);
      if (!loc.empty()) out += fmt::format("_Location: {}_\n\n", loc);
    }
    std::vector<std::string_view> lines = non_blank_lines(b.content);
    if (lines.empty()) {
      out += "(empty block)\n\n";
      continue;
    }
    for (size_t j = 0; j < std::min<size_t>(3, lines.size()); ++j) {
      out += fmt::format("> {}\n", lines[j]);
    }
    if (lines.size() > 3) out += fmt::format("_… {} more lines_\n", lines.size() - 3);
    out += "\n";
  }
  if (doc.blocks.size() > kBlocks) {
    out += fmt::format("_… {} more blocks_\n", doc.blocks.size() - kBlocks);
  }
}

}  // namespace

std::string_view parse_strategy_name(ParseStrategy strategy) {
  switch (strategy) {
    case ParseStrategy::Auto: return "auto";
    case ParseStrategy::Structured: return "structured";
    case ParseStrategy::Narrative: return "narrative";
    case ParseStrategy::Tabular: return "tabular";
    case ParseStrategy::Code: return "code";
  }
  return "auto";
}

// Matching is exact after lowercasing only, so padded or unknown text yields Auto.
ParseStrategy parse_strategy(std::string_view text_in) {
  std::string lower = text::to_lower(text_in);
  if (lower == "structured") return ParseStrategy::Structured;
  if (lower == "narrative") return ParseStrategy::Narrative;
  if (lower == "tabular") return ParseStrategy::Tabular;
  if (lower == "code") return ParseStrategy::Code;
  return ParseStrategy::Auto;
}

ParseStrategy detect_strategy(std::string_view path, std::string_view text_in) {
  // Extensions are lowercased before lookup. Unlisted ones, such as "pdf", or paths without an
  // extension fall through to the content check.
  if (std::optional<std::string> raw = path_extension(std::filesystem::path(path))) {
    std::string ext = text::to_lower(*raw);
    if (among(ext, {"c", "h", "rs", "py", "js", "ts", "go", "cs", "rb", "sh", "kt", "jsx", "tsx",
                    "cpp", "php", "zsh", "sql", "java", "bash", "fish", "proto", "graphql"})) {
      return ParseStrategy::Code;
    }
    if (among(ext, {"yml", "xml", "hcl", "json", "toml", "yaml"})) return ParseStrategy::Structured;
    if (among(ext, {"md", "rst", "txt", "adoc", "markdown"})) return ParseStrategy::Narrative;
    if (among(ext, {"csv", "tsv"})) return ParseStrategy::Tabular;
  }
  std::vector<std::string_view> lines = text_lines(text_in);
  // Treating empty text as one line avoids dividing by zero and makes it narrative.
  const uint64_t total = lines.empty() ? 1 : lines.size();
  uint64_t commas = 0;
  for (std::string_view l : lines) {
    // Only lines with at least two commas count, so "a,b" does not.
    if (std::count(l.begin(), l.end(), ',') >= 2) ++commas;
  }
  // This is an integer percentage that must exceed 50: 2 of 4 lines give 50 and narrative, while 3
  // of 4 give 75 and tabular.
  return commas * 100 / total > 50 ? ParseStrategy::Tabular : ParseStrategy::Narrative;
}

// A blank source is omitted, and the result is empty when nothing is set, so callers skip the
// location line.
std::string location_text(const BlockLocation& location) {
  std::vector<std::string> parts;
  if (location.source && !text::trim(*location.source).empty()) {
    parts.push_back(fmt::format("source={}", text::trim(*location.source)));
  }
  if (location.page) parts.push_back(fmt::format("page={}", *location.page));
  if (location.ordinal) parts.push_back(fmt::format("ordinal={}", *location.ordinal));
  return fmt::format("{}", fmt::join(parts, ", "));
}

LlmInput render_llm_input(const ParsedDocument& doc, uint64_t max_chars) {
  LlmInput in;
  // A zero budget sends nothing and is marked truncated, even for a document with no blocks.
  if (max_chars == 0) {
    in.truncated = true;
    return in;
  }
  uint64_t used = 0;
  if (doc.title) {
    std::string header = fmt::format("# Document: {}\n\n", text::trim(*doc.title));
    const uint64_t chars = text::char_count(header);
    // If the title header alone is over budget, it is cut and no blocks are considered.
    if (chars > max_chars) {
      in.text = std::string(text::truncate_to_chars(header, max_chars));
      in.truncated = true;
      return in;
    }
    in.text = std::move(header);
    used = chars;
  }
  for (size_t i = 0; i < doc.blocks.size(); ++i) {
    const DocumentBlock& b = doc.blocks[i];
    // Each piece is a kind heading with the trimmed label, an optional location line, the trimmed
    // content and a blank line; its full character count is charged against the budget.
    std::string piece = fmt::format("## Block {}: {}", i + 1, block_kind_name(b.kind));
    if (b.label && !text::trim(*b.label).empty()) {
      piece += fmt::format(" ({})", text::trim(*b.label));
    }
    piece += "\n";
    if (b.location) {
      std::string loc = location_text(*b.location);
      if (!loc.empty()) piece += fmt::format("Location: {}\n", loc);
    }
    piece += text::trim(b.content);
    piece += "\n\n";
    const uint64_t chars = text::char_count(piece);
    if (used + chars <= max_chars) {
      in.text += piece;
      used += chars;
      ++in.blocks_included;
      continue;
    }
    // The first block that does not fit is cut to the remaining characters and ends in a newline
    // and the marker. It does not count as included, and no later block is tried, even a smaller
    // one.
    if (used < max_chars) {
      std::string cut(text::truncate_to_chars(piece, max_chars - used));
      if (cut.empty() || cut.back() != '\n') cut += '\n';
      cut += "… [truncated]";
      in.text += cut;
    }
    break;
  }
  // Truncation here means some block was left out, so an exact fill that drops later blocks is
  // still truncated.
  in.truncated = in.blocks_included < doc.blocks.size();
  return in;
}

std::string structural_summary(const ParsedDocument& doc, ParseStrategy strategy) {
  std::string out = "\n## Structural Summary\n\n";
  if (doc.blocks.empty()) {
    out += "(no structure detected)\n";
    return out;
  }
  switch (strategy) {
    case ParseStrategy::Tabular: {
      bool any_table = false;
      for (const DocumentBlock& b : doc.blocks) {
        if (b.kind != BlockKind::Table) continue;
        any_table = true;
        // The label is printed untrimmed, and only if present. A table with no non-blank lines
        // gets just its label.
        if (b.label) out += fmt::format("### {}\n\n", *b.label);
        std::vector<std::string_view> lines = non_blank_lines(b.content);
        if (lines.empty()) continue;
        out += fmt::format("Header row: `{}`\n", lines.front());
        out += fmt::format("Data rows: {}\n\n", lines.size() - 1);
      }
      // A tabular request with no table blocks falls through to the outline.
      if (any_table) return out;
      break;
    }
    case ParseStrategy::Code: {
      // Symbols are taken from the joined text of all blocks and capped at 50, with the remainder
      // counted.
      std::string whole = doc.to_text();
      std::vector<std::string_view> symbols = symbol_lines(whole);
      if (symbols.empty()) {
        out += "(no symbols detected)\n";
        return out;
      }
      out += "### Symbols\n\n";
      constexpr size_t kSymbols = 50;
      for (size_t i = 0; i < std::min(kSymbols, symbols.size()); ++i) {
        out += fmt::format("- `{}`\n", symbols[i]);
      }
      if (symbols.size() > kSymbols) {
        out += fmt::format("… {} more symbols\n", symbols.size() - kSymbols);
      }
      return out;
    }
    case ParseStrategy::Auto:
    case ParseStrategy::Structured:
    case ParseStrategy::Narrative:
      break;
  }
  outline_summary(doc, out);
  return out;
}

// Shows the OCR model as "unset" when absent; the OCR prompt is never included.
std::string describe_parser_config(const std::optional<DefaultParserConfig>& config) {
  if (!config) return "unset";
  std::string out = fmt::format("enabled={}, max_file_size_mb={}", config->enabled,
                                config->max_file_size_mb);
  if (!config->ocr) {
    out += ", ocr=unset";
  } else {
    out += fmt::format(", ocr.enabled={}, ocr.model={}, ocr.max_images={}, ocr.dpi={}",
                       config->ocr->enabled, config->ocr->model.value_or("unset"),
                       config->ocr->max_images, config->ocr->dpi);
  }
  return out;
}

}  // namespace ovrin::code
