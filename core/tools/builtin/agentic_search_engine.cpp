/*
 * Searches a workspace for keywords drawn from a natural-language query. extract_keywords turns
 * the query into word pairs and significant words, and keyword_patterns turns them into
 * case-insensitive literal regexes. search_content walks the workspace and reads each regular
 * file's lines, either directly or through a non-plain-text document parser. match_file scores
 * each file by match density, keyword coverage and a category weight. rerank_with_evidence then
 * spreads Gaussian weights over the lines around each match to re-score those files, while
 * search_file_names matches the same patterns against file names alone.
 */
#include "core/tools/builtin/agentic_search_engine.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "platform/fs/read_file.hpp"
#include "platform/fs/walk.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Compared against words that are already lower-cased and stripped, by a linear scan.
constexpr std::string_view kStopWords[] = {
    "a",      "an",    "the",   "is",      "are",   "was",   "were",   "be",      "been",
    "being",  "have",  "has",   "had",     "do",    "does",  "did",    "will",    "would",
    "could",  "should", "may",  "might",   "shall", "can",   "need",   "dare",    "ought",
    "how",    "what",  "where", "when",    "why",   "who",   "which",  "that",    "this",
    "these",  "those", "it",    "its",     "in",    "on",    "at",     "to",      "for",
    "of",     "with",  "by",    "from",    "up",    "about", "into",   "through", "during",
    "and",    "or",    "but",   "not",     "no",    "nor",   "so",     "yet",     "both",
    "either", "work",  "works", "working", "find",  "get",   "use",    "make",    "look"};

bool is_stop_word(std::string_view w) {
  return std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords);
}

// Underscores count as word characters, so "foo_bar?" strips to "foo_bar".
bool keeps(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

// Trims whole code points that are not word characters from both ends only, so "(auth-token)."
// becomes "auth-token" and inner punctuation stays.
std::string_view strip_word(std::string_view w) {
  while (!w.empty()) {
    text::Utf8Char c = text::decode_utf8_char(w);
    if (keeps(c.cp)) break;
    w.remove_prefix(c.len);
  }
  while (!w.empty()) {
    text::Utf8Char c = text::decode_last_utf8_char(w);
    if (keeps(c.cp)) break;
    w.remove_suffix(c.len);
  }
  return w;
}

using Patterns = std::vector<std::unique_ptr<RE2>>;

// QuoteMeta makes each keyword match literally and (?i) makes it case-insensitive. A pattern that
// fails to compile is dropped, so there can be fewer patterns than keywords, and Quiet keeps RE2
// from logging the failure.
Patterns keyword_patterns(const std::vector<std::string>& keywords) {
  Patterns out;
  for (const std::string& k : keywords) {
    auto re = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(k), RE2::Quiet);
    if (re->ok()) out.push_back(std::move(re));
  }
  return out;
}

// PartialMatch finds the keyword anywhere in the line, not only as a whole word.
bool occurs(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

fs::WalkOptions walk_options(const std::optional<std::string>& include) {
  fs::WalkOptions options;
  if (include) {
    // A glob that does not compile filters nothing.
    if (auto compiled = fs::GlobPattern::compile(*include, {.braces = true})) {
      // The glob tests file names, with brace sets such as "*.{ts,tsx}" enabled.
      options.file_name_filter = std::move(*compiled);
    }
  }
  return options;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string_view> views = text_lines(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::optional<std::vector<std::string>> read_lines_directly(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  // Files over kDirectReadLimit bytes are skipped; if the size cannot be read, the read is still
  // attempted.
  if (!ec && size > kDirectReadLimit) return std::nullopt;
  Result<std::string, std::string> text = fs::read_utf8_file(path);
  // A file that cannot be read as UTF-8 is skipped.
  if (!text) return std::nullopt;
  return split_lines(*text);
}

std::optional<std::vector<std::string>> file_lines(const std::string& path,
                                                   const DocumentParserRegistryHandle& parsers) {
  if (parsers) {
    DocumentParserHandle parser = parsers->find_parser(path);
    // Only a parser other than the plain-text one turns a file into parsed lines; in that case a
    // parse failure skips the file with no direct-read fallback.
    if (parser && dynamic_cast<const PlainTextParser*>(parser.get()) == nullptr) {
      std::optional<ParsedDocument> doc = parsers->parse(path);
      if (!doc) return std::nullopt;
      return document_lines(*doc);
    }
  }
  return read_lines_directly(path);
}

// hits[i] counts how many patterns match line i, and found_patterns counts the patterns that match
// anywhere in the file.
std::optional<FileSearchResult> match_file(std::string path, std::vector<std::string> lines,
                                           const Patterns& patterns, uint64_t context) {
  bool any_text = std::any_of(lines.begin(), lines.end(),
                              [](const std::string& l) { return !text::trim(l).empty(); });
  // A file with only blank lines never scores.
  if (!any_text) return std::nullopt;
  const size_t n = lines.size();
  std::vector<uint32_t> hits(n, 0);
  size_t found_patterns = 0;
  for (const auto& re : patterns) {
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
      if (occurs(*re, lines[i])) {
        ++hits[i];
        found = true;
      }
    }
    if (found) ++found_patterns;
  }
  std::vector<size_t> hit_lines;
  for (size_t i = 0; i < n; ++i) {
    if (hits[i] > 0) hit_lines.push_back(i);
  }
  if (hit_lines.empty()) return std::nullopt;
  // Equal counts keep ascending line order.
  std::stable_sort(hit_lines.begin(), hit_lines.end(),
                   [&](size_t a, size_t b) { return hits[a] > hits[b]; });
  // Keeps the kMaxRegions lines hit by the most patterns, with ties going to earlier lines, then
  // restores line order for display.
  if (hit_lines.size() > kMaxRegions) hit_lines.resize(kMaxRegions);
  std::sort(hit_lines.begin(), hit_lines.end());
  FileSearchResult r;
  for (size_t i : hit_lines) {
    MatchRegion m;
    m.line = lines[i];
    size_t from = i > context ? i - context : 0;
    for (size_t k = from; k < i; ++k) m.context_before.push_back(lines[k]);
    size_t to = context >= n ? n - 1 : std::min<size_t>(n - 1, i + context);
    for (size_t k = i + 1; k <= to; ++k) m.context_after.push_back(lines[k]);
    m.line_number = i + 1;
    r.matches.push_back(std::move(m));
  }
  // The category is taken from the last path component, after the final '/'.
  std::string_view name(path);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  r.category = file_category(name);
  float weight = r.category == FileCategory::Code     ? 1.2f
                 : r.category == FileCategory::Config ? 1.0f
                 : r.category == FileCategory::Docs   ? 0.9f
                                                      : 0.8f;
  const float m = static_cast<float>(r.matches.size());
  const float l = static_cast<float>(n);
  // Score is regions / sqrt(lines) × share of patterns found × weight; 4 regions in a 100-line
  // code file with 2 of 4 patterns found gives 0.4 × 0.5 × 1.2 = 0.24. patterns is non-empty
  // because search_content returns early otherwise.
  r.score = (m / std::sqrt(l)) *
            (static_cast<float>(found_patterns) / static_cast<float>(patterns.size())) * weight;
  r.path = std::move(path);
  r.lines = std::move(lines);
  return r;
}

}  // namespace

std::string_view file_category_name(FileCategory category) {
  switch (category) {
    case FileCategory::Code: return "code";
    case FileCategory::Config: return "config";
    case FileCategory::Docs: return "docs";
    case FileCategory::File: return "file";
  }
  // Reached only by a value outside the enumerators.
  return "file";
}

FileCategory file_category(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading dot, as in ".bashrc", gives File.
  if (dot == std::string_view::npos || dot == 0) return FileCategory::File;
  std::string_view ext = name.substr(dot + 1);
  // Extensions are compared case-sensitively, so "README.MD" is File while "main.cpp" is Code.
  if (ext.empty() || ext.size() > 4 || !text::is_valid_utf8(ext)) return FileCategory::File;
  for (std::string_view e : {"rs", "py", "ts", "js", "go", "tsx", "jsx", "cpp", "hpp", "java", "c", "h"}) {
    if (ext == e) return FileCategory::Code;
  }
  for (std::string_view e : {"yml", "ini", "toml", "yaml", "json", "conf"}) {
    if (ext == e) return FileCategory::Config;
  }
  for (std::string_view e : {"md", "txt", "rst", "adoc"}) {
    if (ext == e) return FileCategory::Docs;
  }
  return FileCategory::File;
}

// Pairs are built from the raw words before stripping, lower-casing or stop-word removal. For
// example, "How does JWT validation work" yields "How does", "does JWT", "JWT validation",
// "validation work", then "jwt" and "validation". A query of nine or more words fills all eight
// slots with pairs alone.
std::vector<std::string> extract_keywords(std::string_view query) {
  std::vector<std::string_view> words = text::split_whitespace(query);
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    out.push_back(fmt::format("{} {}", words[i], words[i + 1]));
  }
  for (std::string_view w : words) {
    std::string lower = text::to_lower(strip_word(w));
    // The three-character minimum counts bytes, not characters.
    if (lower.size() < 3 || is_stop_word(lower)) continue;
    out.push_back(std::move(lower));
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (std::string& k : out) {
    if (seen.insert(k).second) unique.push_back(std::move(k));
    if (unique.size() == kMaxKeywords) break;
  }
  return unique;
}

// Line numbers on parsed documents count these synthesized lines, not positions in the source
// file.
std::vector<std::string> document_lines(const ParsedDocument& doc) {
  std::vector<std::string> lines;
  if (doc.title && !text::trim(*doc.title).empty()) {
    lines.push_back("# " + std::string(text::trim(*doc.title)));
  }
  for (const DocumentBlock& b : doc.blocks) {
    if (b.location) {
      std::vector<std::string> parts;
      if (b.location->source && !text::trim(*b.location->source).empty()) {
        parts.push_back("source=" + std::string(text::trim(*b.location->source)));
      }
      if (b.location->page) parts.push_back(fmt::format("page={}", *b.location->page));
      if (b.location->ordinal) parts.push_back(fmt::format("ordinal={}", *b.location->ordinal));
      if (!parts.empty()) lines.push_back(fmt::format("[loc] {}", fmt::join(parts, ", ")));
    }
    if (b.label && !text::trim(*b.label).empty()) {
      // EmailHeader blocks are labelled "email"; every other kind uses block_kind_name.
      std::string_view kind = b.kind == BlockKind::EmailHeader ? "email" : block_kind_name(b.kind);
      lines.push_back(fmt::format("[{}] {}", kind, text::trim(*b.label)));
    }
    for (std::string_view line : text_lines(b.content)) {
      std::string_view t = text::trim_end(line);
      if (!t.empty()) lines.emplace_back(t);
    }
  }
  return lines;
}

// Every matching file is read and scored before the list is cut to limit.
std::vector<FileSearchResult> search_content(const std::filesystem::path& workspace,
                                             const std::vector<std::string>& keywords,
                                             uint64_t limit,
                                             const std::optional<std::string>& include,
                                             uint64_t context_lines,
                                             const DocumentParserRegistryHandle& parsers) {
  // With no keywords, or none whose pattern compiles, the walk is skipped entirely.
  if (keywords.empty()) return {};
  Patterns patterns = keyword_patterns(keywords);
  if (patterns.empty()) return {};
  std::vector<FileSearchResult> results;
  fs::Walker walker(workspace.string(), walk_options(include), fs::GitUserEnv::from_process());
  while (auto item = walker.next()) {
    // Walk errors are skipped silently.
    if (!*item) continue;
    const fs::WalkEntry& e = **item;
    // Regular files only: a link is never followed out of the workspace.
    if (e.kind != fs::FileKind::kFile || e.depth == 0) continue;
    std::string path(e.path);
    std::optional<std::vector<std::string>> lines = file_lines(path, parsers);
    if (!lines) continue;
    if (auto r = match_file(std::move(path), std::move(*lines), patterns, context_lines)) {
      results.push_back(std::move(*r));
    }
  }
  // Stable, so equal scores keep walk order.
  std::stable_sort(results.begin(), results.end(),
                   [](const FileSearchResult& a, const FileSearchResult& b) {
                     return a.score > b.score;
                   });
  if (results.size() > limit) results.resize(limit);
  return results;
}

// Per file, sigma = max(5 − 20·matches/lines, 2), and lines within 3·sigma of a match get weight
// exp(−d²/(2·sigma²)). With 2 matches in 100 lines, sigma is 4.6 and the radius is 13; with 10
// matches in 40 lines, sigma is clamped to 2 and the radius is 6.
std::vector<DeepSearchResult> rerank_with_evidence(const std::vector<FileSearchResult>& results,
                                                   uint64_t max_results) {
  std::vector<DeepSearchResult> out;
  for (const FileSearchResult& r : results) {
    if (r.matches.empty() || r.lines.empty()) continue;
    const uint64_t l = r.lines.size();
    const float m = static_cast<float>(r.matches.size());
    const float sigma = std::max(5.0f - 20.0f * m / static_cast<float>(l), 2.0f);
    const uint64_t radius = static_cast<uint64_t>(3.0f * sigma);
    const float s = 2.0f * sigma * sigma;
    // Indexed by 1-based line number, hence the extra slot.
    std::vector<bool> claimed(l + 1, false);
    DeepSearchResult d;
    for (const MatchRegion& region : r.matches) {
      const uint64_t a = region.line_number;
      const uint64_t from = a > radius ? a - radius : 1;
      const uint64_t to = std::min(l, a + radius);
      for (uint64_t k = std::max<uint64_t>(from, 1); k <= to; ++k) {
        // Each line is claimed once, by the first match in line order whose window reaches it, and
        // its distance is measured to that match.
        if (claimed[k]) continue;
        claimed[k] = true;
        const uint64_t dist = k > a ? k - a : a - k;
        const float d2 = static_cast<float>(dist * dist);
        d.evidence.push_back({r.lines[k - 1], k, dist, std::exp(-d2 / s)});
      }
    }
    // Ascending line order is what format_deep_results relies on for its gap check.
    std::sort(d.evidence.begin(), d.evidence.end(),
              [](const EvidenceLine& x, const EvidenceLine& y) {
                return x.line_number < y.line_number;
              });
    float sum = 0;
    for (const EvidenceLine& e : d.evidence) sum += e.weight;
    // Total weight times the file's score, divided by the square root of the evidence count (at
    // least 1). Wide, thin windows are damped, for example a sum of 6 over 36 lines divides by 6.
    d.evidence_score =
        sum * r.score / std::max(std::sqrt(static_cast<float>(d.evidence.size())), 1.0f);
    d.result = r;
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const DeepSearchResult& a, const DeepSearchResult& b) {
    return a.evidence_score > b.evidence_score;
  });
  if (out.size() > max_results) out.resize(max_results);
  return out;
}

std::vector<std::string> search_file_names(const std::filesystem::path& workspace,
                                           const std::vector<std::string>& keywords,
                                           uint64_t max_results,
                                           const std::optional<std::string>& include) {
  Patterns patterns = keyword_patterns(keywords);
  std::vector<std::string> out;
  if (patterns.empty()) return out;
  fs::Walker walker(workspace.string(), walk_options(include), fs::GitUserEnv::from_process());
  while (auto item = walker.next()) {
    if (!*item) continue;
    const fs::WalkEntry& e = **item;
    if (e.kind != fs::FileKind::kFile || e.depth == 0) continue;
    // A name that is not valid UTF-8 is tested as an empty string. Only the name is matched, never
    // the directory path.
    std::string_view name = text::is_valid_utf8(e.name) ? e.name : std::string_view();
    bool hit = std::any_of(patterns.begin(), patterns.end(),
                           [&](const auto& re) { return occurs(*re, name); });
    if (!hit) continue;
    out.emplace_back(e.path);
    // The check follows the push, so a max_results of 0 still returns the first match.
    if (out.size() >= max_results) break;
  }
  return out;
}

}  // namespace ovrin::code
