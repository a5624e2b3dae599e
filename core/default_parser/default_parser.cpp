/*
 * Picks an extractor by the file's lowercased extension and then bounds the summed text of the
 * resulting blocks. HTML, XHTML and XML are parsed once as XML. That result gives the blocks, or,
 * when the text is no XML document, rendered HTML text takes their place. The title comes from the
 * file stem or else the first title element. PDF text that is_weak_text flags can be replaced by a
 * configured OCR provider's non-blank result. The registry constructors register the plain-text
 * parser and, when enabled, this parser.
 */
#include "core/default_parser/default_parser.hpp"

#include <array>

#include "core/default_parser/html_text.hpp"
#include "core/default_parser/mail.hpp"
#include "core/default_parser/office.hpp"
#include "core/default_parser/pdf_text.hpp"
#include "core/default_parser/text_blocks.hpp"
#include "core/default_parser/xml_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Each name is lowercase because route compares against the lowercased extension. Every entry has
// a branch in route.
constexpr std::array<std::string_view, 15> kExtensions = {
    "pdf", "docx", "xlsx", "xlsm", "pptx", "odt", "ods", "odp",
    "epub", "rtf", "html", "htm", "xhtml", "xml", "eml"};

ParserError unsupported() { return ParserError("unsupported extension for kreuzberg parser"); }

// `html` selects HTML rendering for text that is not an XML document. `max_bytes` bounds the
// markup blocks, and an error from them ends extraction.
Result<ParsedDocument, ParserError> extract_markup(const std::filesystem::path& path,
                                                   std::string_view text, bool html,
                                                   uint64_t max_bytes) {
  // A title from the file stem is kept in preference to any title element.
  std::optional<std::string> title = file_stem_title(path);
  // One parse serves the blocks, the plain-text fallback and the title: each would fail the
  // same way on the same text.
  Result<XmlDocument, ParserError> doc = parse_xml(text);
  // Stays empty only when the text did not parse as XML; a parsed document either fills it or
  // returns an error.
  std::optional<std::vector<DocumentBlock>> marked;
  if (doc) {
    auto parsed = markup_blocks_within(**doc, html, max_bytes);
    if (!parsed) return unexpected(std::move(parsed).error());
    marked = std::move(*parsed);
  }
  std::vector<DocumentBlock> blocks;
  if (marked) {
    blocks = std::move(*marked);
  } else {
    std::string plain;
    if (html) {
      plain = render_html_text(text).value_or("");
    } else if (doc) {
      plain = xml_to_text(**doc);
    }
    blocks = text_to_blocks(plain, BlockKind::Paragraph);
  }
  // Searched only when the stem gave no title. The element is matched by local name, so a
  // namespace prefix does not hide it.
  if (!title && doc) {
    pugi::xml_node found;
    walk_xml(
        **doc,
        [&](pugi::xml_node n) {
          // Checking `!found` keeps the first title element in walk order.
          if (!found && n.type() == pugi::node_element && xml_local_name(n) == "title") found = n;
        },
        [](pugi::xml_node) {});
    if (found) {
      std::string t = element_text(found);
      // A title that trims to nothing is ignored.
      if (!text::trim(t).empty()) title = std::move(t);
    }
  }
  // Blocks with no text are an error, not an empty document.
  if (!has_text(blocks)) return unexpected(no_extractable_text(path));
  return ParsedDocument{std::move(blocks), std::move(title)};
}

}  // namespace

DefaultParser::DefaultParser(DefaultParserConfig config, OcrProviderHandle ocr_provider)
    : config_(std::move(config)), ocr_provider_(std::move(ocr_provider)) {}

std::span<const std::string_view> DefaultParser::supported_extensions() const {
  return kExtensions;
}

// A path without an extension is unsupported before any file is opened.
Result<ParsedDocument, ParserError> DefaultParser::parse_document(
    const std::filesystem::path& path) const {
  std::optional<std::string> ext = path_extension(path);
  if (!ext) return unexpected(unsupported());
  Result<ParsedDocument, ParserError> doc = route(path, text::to_ascii_lower(*ext));
  if (!doc) return doc;
  // One document's text stays within four times the file limit, whatever the route made.
  const uint64_t max_bytes = ExtractLimits{max_file_size()}.document_bytes();
  uint64_t bytes = 0;
  // Sums the content of all blocks, whichever route produced them.
  for (const DocumentBlock& b : doc->blocks) bytes += b.content.size();
  // The comparison is strict, so text of exactly the limit is accepted.
  if (bytes > max_bytes) return unexpected(text_too_large(max_bytes));
  return doc;
}

Result<ParsedDocument, ParserError> DefaultParser::route(const std::filesystem::path& path,
                                                         const std::string& ext) const {
  // One limit set is shared by the office, OpenDocument, EPUB and markup routes; the PDF, RTF and
  // EML routes are called without it.
  const ExtractLimits limits{max_file_size()};
  if (ext == "pdf") return parse_pdf(path);
  if (ext == "docx") return extract_docx(path, limits);
  if (ext == "xlsx" || ext == "xlsm") return extract_xlsx(path, limits);
  if (ext == "pptx") return extract_pptx(path, limits);
  if (ext == "odt" || ext == "ods" || ext == "odp") return extract_odf(path, limits);
  if (ext == "epub") return extract_epub(path, limits);
  if (ext == "rtf") {
    Result<std::string, ParserError> text = rtf_to_text(path);
    if (!text) return unexpected(std::move(text).error());
    return text_document(path, *text);
  }
  if (ext == "html" || ext == "htm" || ext == "xhtml") {
    Result<std::string, ParserError> text = read_document_text(path, context_msg::read_html_file);
    if (!text) return unexpected(std::move(text).error());
    // The markup route bounds its blocks by the same document limit that parse_document checks
    // afterwards.
    return extract_markup(path, *text, true, limits.document_bytes());
  }
  if (ext == "xml") {
    Result<std::string, ParserError> text = read_document_text(path, context_msg::read_xml_file);
    if (!text) return unexpected(std::move(text).error());
    return extract_markup(path, *text, false, limits.document_bytes());
  }
  if (ext == "eml") return extract_eml(path);
  // Any extension not matched above, e.g. "zip", ends here.
  return unexpected(unsupported());
}

Result<ParsedDocument, ParserError> DefaultParser::parse_pdf(
    const std::filesystem::path& path) const {
  std::optional<std::string> read = pdf_text(path);
  // What could not be read as a regular file is not handed on: the provider would open it.
  if (!read) return text_document(path, "");
  std::string text = std::move(*read);
  // OCR runs only when an OCR config is present, enabled and the extracted text is weak. In every
  // other outcome below the extracted text is used.
  if (config_.ocr && config_.ocr->enabled && is_weak_text(text)) {
    if (!ocr_provider_) {
      OVRIN_DEBUG(kDefaultParserLogTarget,
                  "DefaultParser OCR enabled for {} but no OCR provider was configured",
                  display_path(path));
    } else {
      Result<std::optional<std::string>, ParserError> ocr = ocr_provider_->ocr(path, *config_.ocr);
      // A provider error is logged as a warning and the extracted text is kept.
      if (!ocr) {
        OVRIN_WARN(kDefaultParserLogTarget, "DefaultParser OCR provider '{}' failed on {}: {}",
                   ocr_provider_->name(), display_path(path), ocr.error().message());
      } else if (*ocr && !text::trim(**ocr).empty()) {
        OVRIN_INFO(kDefaultParserLogTarget, "DefaultParser used OCR provider '{}' for {}",
                   ocr_provider_->name(), display_path(path));
        text = std::move(**ocr);
      }
    }
  }
  return text_document(path, text);
}

DocumentParserRegistryHandle with_default_parser(const DefaultParserConfig& config,
                                                 OcrProviderHandle ocr_provider) {
  // The plain-text parser is always registered, and registered first.
  auto registry = std::make_shared<DocumentParserRegistry>();
  registry->register_parser(std::make_shared<PlainTextParser>());
  if (config.enabled) {
    registry->register_parser(std::make_shared<DefaultParser>(config, std::move(ocr_provider)));
  }
  return registry;
}

DocumentParserRegistryHandle with_config(const DefaultParserConfig& config) {
  // No provider means OCR never runs, even when the config enables it; parse_pdf only logs that at
  // debug level.
  return with_default_parser(config, nullptr);
}

DocumentParserRegistryHandle default_registry() { return with_config(DefaultParserConfig{}); }

}  // namespace ovrin::code
