// The default document parser: PDF, office, OpenDocument, EPUB, RTF, HTML, XHTML, XML and EML
// files, each by the route of its extension, and the registry constructors that add it beside
// the plain-text parser. A PDF whose text looks too weak may be handed to an OCR provider that
// the embedding program supplies. Stateless after construction; safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/config/parser_config.hpp"
#include "core/document_parser/registry.hpp"

namespace ovrin::code {

// Supplied from outside; called synchronously, possibly from several threads at once.
class OcrProvider {
 public:
  virtual ~OcrProvider() = default;
  virtual std::string name() const = 0;
  // The text of the PDF at `path`; absent when the provider has nothing to offer.
  virtual Result<std::optional<std::string>, ParserError> ocr(
      const std::filesystem::path& path, const DefaultParserOcrConfig& config) const = 0;
};

using OcrProviderHandle = std::shared_ptr<const OcrProvider>;

class DefaultParser final : public DocumentParser {
 public:
  DefaultParser(DefaultParserConfig config, OcrProviderHandle ocr_provider);

  std::string name() const override { return "default-parser"; }
  std::span<const std::string_view> supported_extensions() const override;
  Result<ParsedDocument, ParserError> parse_document(
      const std::filesystem::path& path) const override;
  uint64_t max_file_size() const override { return config_.max_file_size_bytes(); }

 private:
  Result<ParsedDocument, ParserError> route(const std::filesystem::path& path,
                                            const std::string& ext) const;
  Result<ParsedDocument, ParserError> parse_pdf(const std::filesystem::path& path) const;

  DefaultParserConfig config_;
  OcrProviderHandle ocr_provider_;
};

// The plain-text parser, then, when `config.enabled`, a default parser from the config and the
// provider.
DocumentParserRegistryHandle with_default_parser(const DefaultParserConfig& config,
                                                 OcrProviderHandle ocr_provider);
// The same without an OCR provider.
DocumentParserRegistryHandle with_config(const DefaultParserConfig& config);
// The same with the default settings.
DocumentParserRegistryHandle default_registry();

}  // namespace ovrin::code
