// The set of document parsers of a session: parsers in registration order and a map from
// lower-cased extension to the parser that takes it (the later registration wins). Filled
// while it is built, then shared read-only by handle, so lookups and parses need no lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/document_parser/parser.hpp"

namespace ovrin::code {

class DocumentParserRegistry {
 public:
  // No parsers.
  static DocumentParserRegistry empty() { return {}; }

  // Maps each of the parser's extensions (Unicode lower-cased) to it and appends it.
  void register_parser(DocumentParserHandle parser);

  // The map's parser for the extension, else the first parser whose can_parse holds.
  DocumentParserHandle find_parser(const std::filesystem::path& path) const;
  // Absent when no parser takes the file, it exceeds that parser's limit (debug event) or the
  // parser fails (warning event). Blocks while the file is read.
  std::optional<ParsedDocument> parse(const std::filesystem::path& path) const;

  const std::vector<DocumentParserHandle>& parsers() const { return parsers_; }

 private:
  std::vector<DocumentParserHandle> parsers_;
  std::unordered_map<std::string, DocumentParserHandle> by_extension_;
};

using DocumentParserRegistryHandle = std::shared_ptr<DocumentParserRegistry>;

}  // namespace ovrin::code
