// The records a document parser produces: a parsed document of typed text blocks with an
// optional title, its flattening to plain text, and the file-name helpers every parser shares
// (extension, title from the file stem). Plain values; thread-safe as values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"

namespace ovrin::code {

inline constexpr std::string_view kDocumentParserLogTarget = "ovrin_code_core::document_parser";

// A document parser's failure: a message with an optional cause; shown by its message alone.
using ParserError = GeneralError;

enum class BlockKind : uint8_t {
  Paragraph = 0,
  Heading = 1,
  Table = 2,
  Section = 3,
  Metadata = 4,
  Slide = 5,
  EmailHeader = 6,
  Code = 7,
  Raw = 8,
};

// "paragraph", "heading", ..., "email_header", "code", "raw".
std::string_view block_kind_name(BlockKind kind);

struct BlockLocation {
  std::optional<std::string> source;  // the part of the file: a ZIP entry, "message", a stem
  std::optional<uint64_t> page;
  std::optional<uint64_t> ordinal;  // 1-based within its source

  bool operator==(const BlockLocation&) const = default;
};

struct DocumentBlock {
  BlockKind kind = BlockKind::Paragraph;
  std::string content;
  std::optional<std::string> label;
  std::optional<BlockLocation> location;

  bool operator==(const DocumentBlock&) const = default;
};

struct ParsedDocument {
  std::vector<DocumentBlock> blocks;
  std::optional<std::string> title;

  // The trimmed title, then each block as its trimmed label (when not blank), a line break and
  // its trimmed content; blank pieces left out, the rest joined by an empty line.
  std::string to_text() const;
  // One raw block holding `text` whole; no title.
  static ParsedDocument single_text_block(std::string text);

  bool operator==(const ParsedDocument&) const = default;
};

// The final component's text after its last dot: none without a dot or when the only dot is
// the first character (".bashrc"), empty for "a.", none when it is not UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Lines split after each "\n" with a "\r" before it dropped; no empty last line, none for an
// empty text. The views point into `text`.
std::vector<std::string_view> text_lines(std::string_view text);

// The final component without its extension, when it is UTF-8; parsers make it the title.
std::optional<std::string> file_stem_title(const std::filesystem::path& path);

}  // namespace ovrin::code
