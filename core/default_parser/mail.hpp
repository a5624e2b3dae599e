// Mail (.eml) and rich-text (.rtf) extraction: a small MIME reader of its own (headers
// unfolded, multipart bodies split by boundary, Base64 and quoted-printable bodies decoded; no
// header decoding, bodies read as UTF-8) and a scan of RTF that keeps text and drops control
// words. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/document_parser/document.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// Multipart parts nested deeper than this are read as single parts, which bounds recursion.
inline constexpr size_t kMaxMimeDepth = 64;

struct MimePart {
  std::string content_type;
  std::string body;              // single parts: decoded and trimmed; multipart: empty
  std::vector<MimePart> parts;   // multipart only
  // Names as written; a later header whose name matches in any letter case replaces the
  // earlier one.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header named `name` in any letter case.
  const std::string* header(std::string_view name) const;
};

MimePart parse_mime_message(std::string_view text);

// The first non-empty text of the sub-parts, else the body of a text/ part (HTML rendered).
std::string mail_body_text(const MimePart& part);

// Quoted-printable decoding; invalid UTF-8 afterwards becomes U+FFFD.
std::string decode_quoted_printable(std::string_view body);

// A header block (Subject, From, To, Cc, Date) and a body block.
Result<ParsedDocument, ParserError> extract_eml(const std::filesystem::path& path);

// The text of an RTF file, control words dropped ("par" and "line" as line breaks), normalised.
Result<std::string, ParserError> rtf_to_text(const std::filesystem::path& path);
// The scan itself, before normalisation.
std::string rtf_text(std::string_view rtf);

}  // namespace ovrin::code
