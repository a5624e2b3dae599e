/*
 * Gives DocumentParser its default behaviour and implements the built-in plain-text parser. The
 * default parse flattens parse_document's result with to_text, and the default can_parse compares
 * the path's extension with supported_extensions() after ASCII case folding. PlainTextParser works
 * the other way round: parse reads the file, and parse_document wraps that text in one raw block.
 */
#include "core/document_parser/parser.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/fs/read_file.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

Result<std::string, ParserError> DocumentParser::parse(const std::filesystem::path& path) const {
  Result<ParsedDocument, ParserError> doc = parse_document(path);
  // The parser's error is passed on unchanged.
  if (!doc) return unexpected(std::move(doc).error());
  return doc->to_text();
}

bool DocumentParser::can_parse(const std::filesystem::path& path) const {
  return has_extension_among(path, supported_extensions());
}

bool has_extension_among(const std::filesystem::path& path,
                         std::span<const std::string_view> extensions) {
  std::optional<std::string> ext = path_extension(path);
  if (!ext) return false;
  // Only ASCII letters are folded, so an extension with non-ASCII letters must match exactly.
  std::string lower = text::to_ascii_lower(*ext);
  for (std::string_view e : extensions) {
    if (text::to_ascii_lower(e) == lower) return true;
  }
  return false;
}

namespace {

// "makefile", "dockerfile" and "gradlew" match only as extensions, as in "build.makefile", never
// as bare file names.
constexpr std::array<std::string_view, 50> kPlainTextExtensions = {
    "rs",   "py",    "ts",   "tsx",  "js",       "jsx",        "go",     "java", "c",
    "cpp",  "h",     "hpp",  "cs",   "rb",       "php",        "swift",  "kt",   "scala",
    "sh",   "bash",  "zsh",  "fish", "toml",     "yaml",       "yml",    "json", "jsonc",
    "ini",  "conf",  "cfg",  "env",  "xml",      "md",         "mdx",    "txt",  "rst",
    "adoc", "org",   "html", "htm",  "css",      "scss",       "sass",   "less", "csv",
    "tsv",  "log",   "makefile", "dockerfile", "gradlew"};

}  // namespace

std::span<const std::string_view> PlainTextParser::supported_extensions() const {
  return kPlainTextExtensions;
}

// Overriding parse keeps the text exactly as read; the default would go through to_text, which
// trims it.
Result<std::string, ParserError> PlainTextParser::parse(const std::filesystem::path& path) const {
  Result<std::string, std::string> text = fs::read_utf8_file(path);
  if (!text) {
    // The read error's text goes into the message, and no cause is attached.
    return unexpected(ParserError(fmt::format("plain-text parser: failed to read {}: {}",
                                              display_path(path), text.error())));
  }
  return std::move(*text);
}

Result<ParsedDocument, ParserError> PlainTextParser::parse_document(
    const std::filesystem::path& path) const {
  Result<std::string, ParserError> text = parse(path);
  if (!text) return unexpected(std::move(text).error());
  // Built on parse, so both entry points fail with the same message.
  return ParsedDocument::single_text_block(std::move(*text));
}

}  // namespace ovrin::code
