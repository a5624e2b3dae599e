#include "core/default_parser/text_blocks.hpp"

#include <fmt/format.h>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

std::string normalize_text(std::string_view text) {
  std::string out;
  bool blank_between = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.size() - start
                                                                             : nl - start);
    std::vector<std::string_view> words = text::split_whitespace(line);
    if (words.empty()) {
      if (!out.empty()) blank_between = true;
    } else {
      if (!out.empty()) out += blank_between ? "\n\n" : "\n";
      blank_between = false;
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool looks_like_heading(std::string_view paragraph) {
  std::vector<std::string_view> lines = text_lines(paragraph);
  if (lines.empty()) return false;
  std::string_view first = text::trim(lines.front());
  if (first.empty() || lines.size() > 2) return false;
  if (first.starts_with('#')) return true;
  if (text::char_count(first) > 80) return false;
  char last = first.back();
  return last != '.' && last != '!' && last != '?' && last != ':' && last != ';';
}

std::vector<DocumentBlock> text_to_blocks(std::string_view text, BlockKind default_kind) {
  std::string normal = normalize_text(text);
  std::vector<DocumentBlock> blocks;
  std::string_view rest = normal;
  while (true) {
    size_t cut = rest.find("\n\n");
    std::string_view piece = text::trim(rest.substr(0, cut));
    if (!piece.empty()) {
      BlockKind kind = looks_like_heading(piece) ? BlockKind::Heading : default_kind;
      blocks.push_back({kind, std::string(piece), std::nullopt, std::nullopt});
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return blocks;
}

bool has_text(const std::vector<DocumentBlock>& blocks) {
  for (const DocumentBlock& b : blocks) {
    if (!text::trim(b.content).empty()) return true;
  }
  return false;
}

ParserError no_extractable_text(const std::filesystem::path& path) {
  return ParserError(fmt::format("no extractable text found in {}", display_path(path)));
}

Result<ParsedDocument, ParserError> finish_document(const std::filesystem::path& path,
                                                    std::vector<DocumentBlock> blocks) {
  if (!has_text(blocks)) return unexpected(no_extractable_text(path));
  return ParsedDocument{std::move(blocks), file_stem_title(path)};
}

Result<ParsedDocument, ParserError> text_document(const std::filesystem::path& path,
                                                  std::string_view text) {
  std::optional<std::string> title = file_stem_title(path);
  std::string source = title ? *title : display_path(path);
  std::vector<DocumentBlock> blocks = text_to_blocks(text, BlockKind::Paragraph);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].location = BlockLocation{source, std::nullopt, i + 1};
  }
  return finish_document(path, std::move(blocks));
}

}  // namespace ovrin::code
