// The document parser interface and the built-in plain-text parser. Parsers are shared handles
// without per-call state: every operation may run on several threads at once, and each is
// synchronous, blocking its caller while it reads the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/document_parser/document.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

class DocumentParser {
 public:
  virtual ~DocumentParser() = default;

  // A short fixed name for log messages.
  virtual std::string name() const = 0;
  // The extensions claimed, without dot, in a fixed order.
  virtual std::span<const std::string_view> supported_extensions() const = 0;
  // The content as one text; by default to_text() of parse_document.
  virtual Result<std::string, ParserError> parse(const std::filesystem::path& path) const;
  virtual Result<ParsedDocument, ParserError> parse_document(
      const std::filesystem::path& path) const = 0;
  // By default: the path's extension is one of supported_extensions(), ASCII case folded.
  virtual bool can_parse(const std::filesystem::path& path) const;
  // The largest file in bytes that the registry hands to this parser.
  virtual uint64_t max_file_size() const = 0;
};

using DocumentParserHandle = std::shared_ptr<const DocumentParser>;

// Whether `path` has a UTF-8 extension equal to one of `extensions`, ASCII case folded.
bool has_extension_among(const std::filesystem::path& path,
                         std::span<const std::string_view> extensions);

// Source and text files read whole as UTF-8, one raw block, up to 1 MiB.
class PlainTextParser final : public DocumentParser {
 public:
  static constexpr uint64_t kMaxFileSize = 1048576;

  std::string name() const override { return "plain-text"; }
  std::span<const std::string_view> supported_extensions() const override;
  // The file's text unchanged. Error: "plain-text parser: failed to read {}: {}".
  Result<std::string, ParserError> parse(const std::filesystem::path& path) const override;
  Result<ParsedDocument, ParserError> parse_document(
      const std::filesystem::path& path) const override;
  uint64_t max_file_size() const override { return kMaxFileSize; }
};

}  // namespace ovrin::code
