/*
 * Keeps the session's parsers and picks one for a path. find_parser first looks up the map by the
 * lower-cased extension, then asks each parser's can_parse in registration order. parse adds a
 * size gate before the chosen parser runs and turns a skip or a failure into a log event and an
 * empty result.
 */
#include "core/document_parser/registry.hpp"

#include <system_error>

#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

void DocumentParserRegistry::register_parser(DocumentParserHandle parser) {
  for (std::string_view ext : parser->supported_extensions()) {
    // Assigning over an existing key makes the later registration win the extension, while the
    // earlier parser stays in the list.
    by_extension_[text::to_lower(ext)] = parser;
  }
  parsers_.push_back(std::move(parser));
}

DocumentParserHandle DocumentParserRegistry::find_parser(const std::filesystem::path& path) const {
  if (std::optional<std::string> ext = path_extension(path)) {
    // The map keys are Unicode lower-cased, whereas the default can_parse folds ASCII only.
    auto it = by_extension_.find(text::to_lower(*ext));
    if (it != by_extension_.end()) return it->second;
  }
  // The fallback lets a parser with its own can_parse claim paths whose extension is not in the
  // map.
  for (const DocumentParserHandle& parser : parsers_) {
    if (parser->can_parse(path)) return parser;
  }
  return nullptr;
}

std::optional<ParsedDocument> DocumentParserRegistry::parse(
    const std::filesystem::path& path) const {
  DocumentParserHandle parser = find_parser(path);
  if (!parser) return std::nullopt;
  std::error_code ec;
  // Follows links, as reading the file will; a failed query skips the check.
  uintmax_t size = std::filesystem::file_size(path, ec);
  // Strictly greater, so a file of exactly the limit is parsed. A failed size query, such as for a
  // missing file, skips the check, and the parser's own error is then logged as a warning.
  if (!ec && size > parser->max_file_size()) {
    OVRIN_DEBUG(kDocumentParserLogTarget, "Skipping {} ({}): exceeds parser '{}' limit of {} bytes",
                display_path(path), size, parser->name(), parser->max_file_size());
    return std::nullopt;
  }
  Result<ParsedDocument, ParserError> doc = parser->parse_document(path);
  if (!doc) {
    OVRIN_WARN(kDocumentParserLogTarget, "Parser '{}' failed on {}: {}", parser->name(),
               display_path(path), doc.error().message());
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace ovrin::code
