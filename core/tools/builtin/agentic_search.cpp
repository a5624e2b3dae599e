/*
 * Runs the agentic_search tool. execute resolves the call's arguments into a SearchCall, taking
 * each value from the arguments, then the context's agentic search settings, then a fixed default,
 * and passes it to run_search. run_search does all file-system work in one job on the blocking
 * pool and branches by mode. File-name mode lists matching paths one per line, fast mode renders
 * the best max_results files by score, and deep mode gathers twice that many candidates, re-ranks
 * them by the evidence around their matches and keeps max_results. Each successful run returns
 * rendered text plus JSON metadata with the mode and result count, and an empty search is an
 * ordinary output, not an error.
 */
#include "core/tools/builtin/agentic_search.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/tools/schema.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Fast output shows at most this many match regions per file; the rest are only counted.
constexpr size_t kRegionsShown = 5;
// Deep output separates evidence lines more than this far apart with a blank line: L10 then L14
// gets one (14 > 13), L10 then L13 does not.
constexpr uint64_t kEvidenceGap = 3;

// Paths go through the lossy UTF-8 decoder so that a file name with invalid bytes can still be
// placed in the text output.
std::string shown(std::string_view path) { return text::decode_utf8_lossy(path); }

// A non-negative integer argument, else the setting, else the default.
uint64_t count_arg(const json::Value& args, std::string_view key, std::optional<uint64_t> setting,
                   uint64_t fallback) {
  // A present value that is not an unsigned integer (a negative number or a string) falls through
  // to the setting; a present 0 is kept as 0.
  if (const json::Value* v = args.get(key)) {
    if (std::optional<uint64_t> n = v->get_u64()) return *n;
  }
  return setting.value_or(fallback);
}

json::Value keyword_array(const std::vector<std::string>& keywords) {
  json::Value arr = json::Value::array();
  for (const std::string& k : keywords) arr.push_back(k);
  return arr;
}

std::string no_results(std::string_view query) {
  return fmt::format("No results found for: {}\n\nTry broader keywords or check the search path.",
                     query);
}

}  // namespace

// Any unknown or misspelled mode becomes Fast rather than an error.
SearchMode parse_search_mode(std::string_view text_in) {
  std::string lower = text::to_lower(text_in);
  if (lower == "filename_only" || lower == "filename") return SearchMode::FilenameOnly;
  if (lower == "deep") return SearchMode::Deep;
  return SearchMode::Fast;
}

std::string format_fast_results(std::string_view query,
                                const std::vector<FileSearchResult>& results) {
  // Files come in the given order, with score to two decimals, and a blank line separates files
  // but does not follow the last one.
  std::string out = fmt::format("Found {} file(s) matching \"{}\"\n\n", results.size(), query);
  for (size_t i = 0; i < results.size(); ++i) {
    const FileSearchResult& r = results[i];
    out += fmt::format("─── {} ({}, relevance: {:.2f}) ───\n", shown(r.path),
                       file_category_name(r.category), r.score);
    const size_t n = std::min(kRegionsShown, r.matches.size());
    for (size_t j = 0; j < n; ++j) {
      const MatchRegion& m = r.matches[j];
      for (const std::string& l : m.context_before) out += fmt::format("  {}\n", l);
      // The ▶ marks the matched line, with its 1-based number between its before and after
      // context.
      out += fmt::format("▶ L{}: {}\n", m.line_number, m.line);
      for (const std::string& l : m.context_after) out += fmt::format("  {}\n", l);
      out += "\n";
    }
    // For example, 8 matches show 5 regions and "... 3 more matches".
    if (r.matches.size() > kRegionsShown) {
      out += fmt::format("  ... {} more matches\n", r.matches.size() - kRegionsShown);
    }
    if (i + 1 < results.size()) out += "\n";
  }
  return out;
}

std::string format_deep_results(std::string_view query,
                                const std::vector<DeepSearchResult>& results) {
  std::string out = fmt::format("Deep search found {} evidence region(s) for \"{}\"\n\n",
                                results.size(), query);
  for (size_t i = 0; i < results.size(); ++i) {
    const DeepSearchResult& d = results[i];
    out += fmt::format("━━━ {} ({}, evidence: {:.3f}) ━━━\n", shown(d.result.path),
                       file_category_name(d.result.category), d.evidence_score);
    for (size_t j = 0; j < d.evidence.size(); ++j) {
      const EvidenceLine& e = d.evidence[j];
      // Compares with the previous evidence line, so the first line of a file never gets a gap.
      if (j > 0 && e.line_number > d.evidence[j - 1].line_number + kEvidenceGap) out += "\n";
      // Distance 0 means the line is a matched line itself; line numbers are right-aligned to
      // width 4 so the texts line up.
      out += fmt::format("{} L{:4}: {}\n", e.distance == 0 ? "▶" : " ", e.line_number, e.text);
    }
    if (!d.evidence.empty()) out += "\n";
    if (i + 1 < results.size()) out += "\n";
  }
  return out;
}

std::string AgenticSearchTool::name() const { return "agentic_search"; }

std::string AgenticSearchTool::description() const {
  return "Intelligent multi-phase code search. Extracts keywords from natural language queries, "
         "searches file contents and structure in parallel, then ranks results by relevance. "
         "Supports fast mode (default) and filename_only mode for quick file discovery.";
}

json::Value AgenticSearchTool::parameters() const {
  json::Value mode = schema_property("string", "Optional. Search mode. Default: fast.");
  // The schema offers three values; parse_search_mode also accepts "filename".
  mode.insert("enum", json::Value::array({"fast", "deep", "filename_only"}));
  return tool_schema(
      {{"query", schema_property("string",
                                 "Required. Natural language search query, for example 'JWT token "
                                 "validation' or 'how does authentication work'. Always provide "
                                 "this exact field name: 'query'.")},
       {"mode", std::move(mode)},
       {"max_results",
        schema_property("integer", "Optional. Maximum number of files to return. Default: 10.")},
       {"include", schema_property("string",
                                   "Optional. Glob pattern to filter files, for example '*.rs' or "
                                   "'*.{ts,tsx}'.")},
       {"context_lines",
        schema_property("integer", "Optional. Lines of context around each match. Default: 2.")}},
      {"query"},
      {json::Value::object({{"query", "JWT token validation"}}),
       json::Value::object({{"query", "authentication flow"},
                            {"mode", "deep"},
                            {"max_results", 8},
                            {"include", "*.rs"},
                            {"context_lines", 3}})});
}

namespace {

// Held by value, so the coroutine frame and the blocking jobs own every input they read.
struct SearchCall {
  std::string query;
  SearchMode mode;
  uint64_t max_results;
  std::optional<std::string> include;
  uint64_t context_lines;
  std::vector<std::string> keywords;
  std::filesystem::path workspace;
  DocumentParserRegistryHandle parsers;
};

rt::Task<Result<ToolOutput, GeneralError>> run_search(SearchCall call) {
  // Only file names are matched here; context_lines is not used.
  if (call.mode == SearchMode::FilenameOnly) {
    auto job = [workspace = call.workspace, keywords = call.keywords, max = call.max_results,
                include = call.include] {
      return search_file_names(workspace, keywords, max, include);
    };
    // An error from spawn_blocking means the job itself failed; a search that finds nothing comes
    // back as an empty list.
    auto paths = co_await rt::spawn_blocking(std::move(job));
    if (!paths) co_return unexpected(fixed_error::file_search_task_failed(paths.error().message()));
    if (paths->empty()) {
      co_return ToolOutput::ok(fmt::format("No files found matching: {}", call.query));
    }
    std::string content;
    for (size_t i = 0; i < paths->size(); ++i) {
      if (i > 0) content += '\n';
      content += shown((*paths)[i]);
    }
    json::Value meta = json::Value::object(
        {{"mode", "filename_only"}, {"result_count", static_cast<uint64_t>(paths->size())}});
    co_return ToolOutput::ok(std::move(content)).with_metadata(std::move(meta));
  }
  const bool deep = call.mode == SearchMode::Deep;
  // Deep mode fetches twice the requested pool so re-ranking can promote files the raw score left
  // lower (10 becomes 20); the guard clamps to UINT64_MAX instead of letting the doubling wrap.
  const uint64_t limit = deep ? (call.max_results > UINT64_MAX / 2 ? UINT64_MAX
                                                                   : call.max_results * 2)
                              : call.max_results;
  auto job = [workspace = call.workspace, keywords = call.keywords, limit, include = call.include,
              context = call.context_lines, parsers = call.parsers] {
    return search_content(workspace, keywords, limit, include, context, parsers);
  };
  auto found = co_await rt::spawn_blocking(std::move(job));
  if (!found) co_return unexpected(fixed_error::search_task_failed(found.error().message()));
  if (found->empty()) co_return ToolOutput::ok(no_results(call.query));
  // Recomputed from the query for the metadata; it is the same deterministic function that
  // produced call.keywords.
  std::vector<std::string> keywords = extract_keywords(call.query);
  if (!deep) {
    json::Value meta = json::Value::object({{"keywords", keyword_array(keywords)},
                                            {"mode", "fast"},
                                            {"result_count", static_cast<uint64_t>(found->size())}});
    co_return ToolOutput::ok(format_fast_results(call.query, *found)).with_metadata(std::move(meta));
  }
  // Re-ranking trims back to max_results, and initial_pool_size records the candidate count before
  // the trim.
  std::vector<DeepSearchResult> ranked = rerank_with_evidence(*found, call.max_results);
  json::Value meta = json::Value::object({{"initial_pool_size", static_cast<uint64_t>(found->size())},
                                          {"keywords", keyword_array(keywords)},
                                          {"mode", "deep"},
                                          {"result_count", static_cast<uint64_t>(ranked.size())}});
  co_return ToolOutput::ok(format_deep_results(call.query, ranked)).with_metadata(std::move(meta));
}

}  // namespace

// Only a missing or non-string query fails; wrongly typed optional arguments are ignored in favour
// of settings or defaults.
rt::Task<Result<ToolOutput, GeneralError>> AgenticSearchTool::execute(
    const json::Value& args, const ToolContext& ctx) const {
  const json::Value* query = args.get("query");
  if (query == nullptr || !query->is_string()) {
    co_return unexpected(GeneralError("query parameter is required"));
  }
  const std::optional<AgenticSearchConfig>& settings = ctx.agentic_search_config;
  SearchCall call;
  call.query = query->as_string();
  // A mode that is absent or not a string falls back to the settings' default mode, and without
  // settings to Fast.
  if (const std::string* mode = args.get("mode") ? args.get("mode")->get_string() : nullptr) {
    call.mode = parse_search_mode(*mode);
  } else {
    call.mode = settings ? parse_search_mode(settings->default_mode) : SearchMode::Fast;
  }
  // Defaults to 10 files and 2 context lines when neither the arguments nor the settings provide a
  // value.
  call.max_results = count_arg(args, "max_results",
                               settings ? std::optional<uint64_t>(settings->max_results)
                                        : std::nullopt,
                               10);
  if (const json::Value* inc = args.get("include"); inc != nullptr && inc->is_string()) {
    call.include = inc->as_string();
  }
  call.context_lines = count_arg(args, "context_lines",
                                 settings ? std::optional<uint64_t>(settings->context_lines)
                                          : std::nullopt,
                                 2);
  // Keywords are derived once here and copied into the search jobs.
  call.keywords = extract_keywords(call.query);
  call.workspace = ctx.workspace;
  call.parsers = ctx.document_parsers;
  co_return co_await run_search(std::move(call));
}

}  // namespace ovrin::code
