// The text discipline every route of the default parser shares: one white-space and line rule
// for extracted text, its split into paragraph and heading blocks, and a whole document from one
// extracted text. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/document_parser/document.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

inline constexpr std::string_view kDefaultParserLogTarget = "ovrin_code_core::default_parser";

// Runs of white space in a line become one space; runs of empty lines one empty line; the
// whole trimmed.
std::string normalize_text(std::string_view text);

// At most two lines whose trimmed first line begins with "#", or has at most 80 characters and
// does not end in ".", "!", "?", ":" or ";".
bool looks_like_heading(std::string_view paragraph);

// The normalised text's paragraphs (split at empty lines), headings where they look like one.
std::vector<DocumentBlock> text_to_blocks(std::string_view text, BlockKind default_kind);

// Whether some block's trimmed content is not empty.
bool has_text(const std::vector<DocumentBlock>& blocks);

// "no extractable text found in {}".
ParserError no_extractable_text(const std::filesystem::path& path);

// The blocks of `text`, numbered from 1 with the file stem (else the path) as source; the file
// stem as title. Fails when no block has text.
Result<ParsedDocument, ParserError> text_document(const std::filesystem::path& path,
                                                  std::string_view text);

// The whole regular file at `path` as UTF-8 text; a FIFO or device is refused unopened, so no
// read blocks. Error: `context(path)` caused by why the file cannot be read.
Result<std::string, ParserError> read_document_text(
    const std::filesystem::path& path, std::string (*context)(const std::filesystem::path&));

// The document of `blocks` and the file stem, or no_extractable_text when none has text.
Result<ParsedDocument, ParserError> finish_document(const std::filesystem::path& path,
                                                    std::vector<DocumentBlock> blocks);

}  // namespace ovrin::code
