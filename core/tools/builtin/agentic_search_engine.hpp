// The engine behind the agentic_search tool: keywords from a natural-language query, a ranking
// of workspace files by how densely their lines mention the keywords, a re-ranking by the
// evidence around matched lines, and a search of file names. Synchronous, blocking file-system
// work meant for the blocking pool; no state between calls; unreadable entries are passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document_parser/registry.hpp"

namespace ovrin::code {

enum class FileCategory : uint8_t { Code = 0, Config = 1, Docs = 2, File = 3 };

// "code", "config", "docs", "file".
std::string_view file_category_name(FileCategory category);
// By the file name's extension (1 to 4 bytes, compared exactly).
FileCategory file_category(std::string_view file_name);

struct MatchRegion {
  std::string line;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
  uint64_t line_number = 0;  // 1-based

  bool operator==(const MatchRegion&) const = default;
};

struct FileSearchResult {
  std::string path;
  std::vector<MatchRegion> matches;  // at most 20, ascending line numbers
  std::vector<std::string> lines;
  float score = 0;
  FileCategory category = FileCategory::File;
};

struct EvidenceLine {
  std::string text;
  uint64_t line_number = 0;
  uint64_t distance = 0;
  float weight = 0;

  bool operator==(const EvidenceLine&) const = default;
};

struct DeepSearchResult {
  FileSearchResult result;
  std::vector<EvidenceLine> evidence;  // ascending line numbers, each once
  float evidence_score = 0;
};

inline constexpr size_t kMaxKeywords = 8;
inline constexpr size_t kMaxRegions = 20;
inline constexpr uint64_t kDirectReadLimit = 1048576;

// Neighbouring word pairs, then the stripped, lower-cased words that are not stop words; no
// duplicates; at most eight.
std::vector<std::string> extract_keywords(std::string_view query);

// The best `limit` files by score. Files the registry would give to its plain-text parser, or
// that no parser takes, are read directly (at most 1 MiB of UTF-8), so line numbers are the
// file's own; other documents are searched by the lines of their parsed blocks.
std::vector<FileSearchResult> search_content(const std::filesystem::path& workspace,
                                             const std::vector<std::string>& keywords,
                                             uint64_t limit, const std::optional<std::string>& include,
                                             uint64_t context_lines,
                                             const DocumentParserRegistryHandle& parsers);

std::vector<DeepSearchResult> rerank_with_evidence(const std::vector<FileSearchResult>& results,
                                                   uint64_t max_results);

// Paths of files whose names mention a keyword, in walk order; stops once `max_results` are
// found (the first match is always kept).
std::vector<std::string> search_file_names(const std::filesystem::path& workspace,
                                           const std::vector<std::string>& keywords,
                                           uint64_t max_results,
                                           const std::optional<std::string>& include);

// The document's searchable lines: "# title", "[loc] ..." and "[kind] label" lines, then the
// non-blank lines of each block with trailing white space removed.
std::vector<std::string> document_lines(const ParsedDocument& doc);

}  // namespace ovrin::code
