// The ZIP-based routes of the default parser: word-processing, spreadsheet and presentation
// files, OpenDocument files and EPUB e-books. Each reads the members it needs within the
// expansion limits and numbers and labels its blocks after the member they come from.
// Synchronous and stateless.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/document_parser/document.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// The default parser's limit: each member may produce `member_bytes`, one document's members
// and blocks together four times as much.
struct ExtractLimits {
  uint64_t member_bytes = UINT64_MAX;
  uint64_t document_bytes() const {
    return member_bytes > UINT64_MAX / 4 ? UINT64_MAX : member_bytes * 4;
  }
};

Result<ParsedDocument, ParserError> extract_docx(const std::filesystem::path& path,
                                                 ExtractLimits limits);
Result<ParsedDocument, ParserError> extract_xlsx(const std::filesystem::path& path,
                                                 ExtractLimits limits);
Result<ParsedDocument, ParserError> extract_pptx(const std::filesystem::path& path,
                                                 ExtractLimits limits);
// odt, ods and odp alike.
Result<ParsedDocument, ParserError> extract_odf(const std::filesystem::path& path,
                                                ExtractLimits limits);
Result<ParsedDocument, ParserError> extract_epub(const std::filesystem::path& path,
                                                 ExtractLimits limits);

}  // namespace ovrin::code
