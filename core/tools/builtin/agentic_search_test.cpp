/*
 * Tests the keyword search helpers and the tool built on them. The helpers covered are keyword
 * extraction, extension-based categories, content search ranking with context, evidence reranking,
 * the fast and deep text renderings, file-name search with globs, parser-registry documents and
 * the tool's argument handling. Content tests write files into a temporary workspace through
 * FileToolTest's put and ws() and then call search_content or search_file_names directly.
 * Reranking and rendering tests build FileSearchResult values by hand. Expectations are exact
 * strings and floats, so they pin down the formatting and scoring formulas.
 */
#include "core/tools/builtin/agentic_search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "core/tools/builtin/files_test_support.hpp"

namespace ovrin::code {
namespace {

using testing::FileToolTest;
using Strings = std::vector<std::string>;

// The cases show the order: adjacent-word phrases come first in their original case, then single
// words in lowercase. Words such as how, does and work stay in phrases but are left out of the
// word list. A one-letter query gives nothing, and a repeated word appears once. With ten words
// the list stops at eight phrases and holds no words at all.
TEST(ExtractKeywords, PhrasesThenWords) {
  struct Case {
    const char* query;
    Strings keywords;
  };
  const Case cases[] = {
      {"JWT token validation",
       {"JWT token", "token validation", "jwt", "token", "validation"}},
      {"how does authentication work",
       {"how does", "does authentication", "authentication work", "authentication"}},
      {"a", {}},
      {"", {}},
      {"call parse_args() now", {"call parse_args()", "parse_args() now", "call", "parse_args", "now"}},
      {"tokens tokens", {"tokens tokens", "tokens"}},
      {"one two three four five six seven eight nine ten",
       {"one two", "two three", "three four", "four five", "five six", "six seven", "seven eight",
        "eight nine"}},
      {"ÉCOLE été", {"ÉCOLE été", "école", "été"}},
  };
  // Streaming the query labels whichever case fails.
  for (const Case& c : cases) EXPECT_EQ(extract_keywords(c.query), c.keywords) << c.query;
}

TEST(FileCategory, ByExactExtension) {
  struct Case {
    const char* name;
    FileCategory category;
  };
  // Only an exact lowercase extension counts. "a.RS", a name with no dot, a bare ".rs" and the
  // unknown "javas" all fall back to File.
  const Case cases[] = {{"a.rs", FileCategory::Code},     {"a.RS", FileCategory::File},
                        {"c.yaml", FileCategory::Config}, {"r.md", FileCategory::Docs},
                        {"Makefile", FileCategory::File}, {".rs", FileCategory::File},
                        {"x.javas", FileCategory::File},  {"x.h", FileCategory::Code}};
  for (const Case& c : cases) EXPECT_EQ(file_category(c.name), c.category) << c.name;
}

std::string numbered_lines(size_t n, const std::vector<size_t>& marked, const char* mark) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    bool m = std::find(marked.begin(), marked.end(), i) != marked.end();
    out += m ? fmt::format("line {} {}\n", i, mark) : fmt::format("line {}\n", i);
  }
  return out;
}

class AgenticSearchTest : public FileToolTest {};

// Six files are written but only two results are expected: the file over kDirectReadLimit, the
// whitespace-only file, the file with invalid bytes and the one under .git all yield nothing.
TEST_F(AgenticSearchTest, RanksFilesByHitsAndKeepsContext) {
  put("src/auth.rs", "fn a() {}\nvalidate the JWT token\ntoken token token token token\nend\n");
  put("docs/notes.md", "some token here\n");
  put("big.txt", std::string(kDirectReadLimit + 1, 't') + " token");
  put("blank.rs", "\n   \n");
  put("bin.dat", "token \xff\xfe");
  put(".git/config", "token");
  Strings kw = extract_keywords("JWT token validation");
  // Arguments are keywords, result limit 10, no glob, two lines of context each side, and no
  // parser registry.
  auto results = search_content(ws(), kw, 10, std::nullopt, 2, nullptr);
  ASSERT_EQ(results.size(), 2u);
  const FileSearchResult& top = results[0];
  EXPECT_EQ(top.path, (ws() / "src/auth.rs").string());
  EXPECT_EQ(top.category, FileCategory::Code);
  ASSERT_EQ(top.matches.size(), 2u);
  EXPECT_EQ(top.matches[0], (MatchRegion{"validate the JWT token", {"fn a() {}"},
                                         {"token token token token token", "end"}, 2}));
  EXPECT_EQ(top.matches[1].line_number, 3u);
  // F = 3 of 5 patterns (the phrase "JWT token", jwt, token), M = 2, L = 4, weight 1.2.
  EXPECT_FLOAT_EQ(top.score, (2.0f / std::sqrt(4.0f)) * (3.0f / 5.0f) * 1.2f);
  EXPECT_EQ(results[1].category, FileCategory::Docs);
  // An empty keyword list finds nothing even though matching files exist, and a limit of 1 cuts
  // the two hits to the top one.
  EXPECT_TRUE(search_content(ws(), {}, 10, std::nullopt, 2, nullptr).empty());
  EXPECT_EQ(search_content(ws(), kw, 1, std::nullopt, 2, nullptr).size(), 1u);
}

TEST_F(AgenticSearchTest, AtMostTwentyRegionsAndContextAtTheEdges) {
  put("many.txt", numbered_lines(25, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                      18, 19, 20, 21, 22, 23, 24, 25},
                                 "needle"));
  auto r = search_content(ws(), {"needle"}, 10, std::nullopt, 2, nullptr);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].matches.size(), 20u);
  EXPECT_TRUE(r[0].matches[0].context_before.empty());
  EXPECT_EQ(r[0].matches[1].context_before.size(), 1u);
  put("edge.txt", "x needle\nb\nc\nneedle end");
  // The glob "edge.*" leaves out many.txt, and with one line of context the match on the last line
  // has "c" before it and nothing after.
  auto e = search_content(ws(), {"needle"}, 10, "edge.*", 1, nullptr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].matches.back().context_after.empty());
  EXPECT_EQ(e[0].matches.back().context_before, Strings{"c"});
}

// Each match gets a window of evidence lines weighted by distance. A line already inside an
// earlier match's window stays claimed by that window. Both inline comments fit a radius of three
// sigma rounded down: 14.4 becomes 14, and 6 stays 6.
TEST(RerankWithEvidence, WindowsSpreadAndClaims) {
  FileSearchResult hundred;
  for (int i = 1; i <= 100; ++i) hundred.lines.push_back("l" + std::to_string(i));
  hundred.matches.push_back({"l50", {}, {}, 50});
  hundred.score = 1.0f;
  auto d = rerank_with_evidence({hundred}, 5);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].evidence.size(), 29u);  // sigma 4.8, radius 14: lines 36 to 64
  EXPECT_EQ(d[0].evidence.front().line_number, 36u);
  EXPECT_EQ(d[0].evidence.back().line_number, 64u);
  EXPECT_EQ(d[0].evidence[14], (EvidenceLine{"l50", 50, 0, 1.0f}));

  FileSearchResult twelve;
  for (int i = 1; i <= 12; ++i) twelve.lines.push_back("t" + std::to_string(i));
  twelve.matches = {{"t4", {}, {}, 4}, {"t6", {}, {}, 6}};
  twelve.score = 2.0f;
  auto t = rerank_with_evidence({twelve}, 5);
  ASSERT_EQ(t[0].evidence.size(), 12u);  // sigma 2, radius 6
  EXPECT_EQ(t[0].evidence[5].distance, 2u);
  EXPECT_FLOAT_EQ(t[0].evidence[5].weight, std::exp(-0.5f));
  EXPECT_EQ(t[0].evidence[10].distance, 5u);  // line 11 claimed by the window of line 6
  float sum = 0;
  for (const EvidenceLine& e : t[0].evidence) sum += e.weight;
  // The evidence score is the sum of the weights times the file's score, divided by the square
  // root of its line count.
  EXPECT_FLOAT_EQ(t[0].evidence_score, sum * 2.0f / std::sqrt(12.0f));
  // Best evidence first, at most max_results.
  auto both = rerank_with_evidence({hundred, twelve}, 1);
  ASSERT_EQ(both.size(), 1u);
  // With max_results 1 only the higher evidence score survives, and the line count (100 or 12)
  // tells which input won.
  EXPECT_EQ(both[0].result.lines.size(), std::max(d[0].evidence_score, t[0].evidence_score) ==
                                                 d[0].evidence_score
                                             ? 100u
                                             : 12u);
}

// The fast rendering prints the relevance to two decimals (0.456 as 0.46), shows context indented
// two spaces and marks matches with "▶ L<n>: ". It shows five regions, then a count of the rest.
TEST(Renderings, FastAndDeepGoldens) {
  FileSearchResult r{"/w/a.rs", {}, {}, 0.456f, FileCategory::Code};
  for (uint64_t i = 1; i <= 7; ++i) r.matches.push_back({"m" + std::to_string(i), {}, {}, i * 10});
  r.matches[0].context_before = {"b"};
  r.matches[0].context_after = {"a"};
  FileSearchResult s{"/w/n.md", {{"only", {}, {}, 3}}, {}, 0.1f, FileCategory::Docs};
  EXPECT_EQ(format_fast_results("q", {r, s}),
            "Found 2 file(s) matching \"q\"\n\n"
            "─── /w/a.rs (code, relevance: 0.46) ───\n"
            "  b\n▶ L10: m1\n  a\n\n▶ L20: m2\n\n▶ L30: m3\n\n▶ L40: m4\n\n▶ L50: m5\n\n"
            "  ... 2 more matches\n\n"
            "─── /w/n.md (docs, relevance: 0.10) ───\n▶ L3: only\n\n");
  DeepSearchResult d{r, {}, 1.23456f};
  // The deep rendering shows the score to three decimals and pads line numbers to four columns.
  // Only distance-0 lines get "▶". A blank line separates neighbours more than three lines apart:
  // 2 to 7 and 10 to 14 break, 7 to 10 does not.
  for (uint64_t n : {1, 2, 7, 10, 14}) d.evidence.push_back({"e", n, n == 7 ? 0u : 1u, 1});
  d.evidence.push_back({"far", 12345, 0, 1});
  EXPECT_EQ(format_deep_results("q", {d}),
            "Deep search found 1 evidence region(s) for \"q\"\n\n"
            "━━━ /w/a.rs (code, evidence: 1.235) ━━━\n"
            "  L   1: e\n  L   2: e\n\n▶ L   7: e\n  L  10: e\n\n  L  14: e\n\n▶ L12345: far\n\n");
}

// Names are matched without regard to case ("parser" finds Parser.py), and the walk order is not
// fixed, so the result is sorted before comparing.
TEST_F(AgenticSearchTest, FileNamesInWalkOrderUpToTheLimit) {
  put("config.rs", "");
  put("src/Parser.py", "");
  put("other.txt", "");
  Strings kw = extract_keywords("parser config");
  auto all = search_file_names(ws(), kw, 10, std::nullopt);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Strings{(ws() / "config.rs").string(), (ws() / "src/Parser.py").string()}));
  // A limit of 0 still yields one name.
  EXPECT_EQ(search_file_names(ws(), kw, 0, std::nullopt).size(), 1u);
  EXPECT_EQ(search_file_names(ws(), kw, 10, "*.py").size(), 1u);
  EXPECT_EQ(search_file_names(ws(), kw, 10, "src/*.py").size(), 0u);
  EXPECT_EQ(search_file_names(ws(), kw, 10, "[").size(), 2u);
  EXPECT_EQ(search_file_names(ws(), kw, 10, "*.{rs,py}").size(), 2u);
}

// A parser for ".doc" files giving two located, labelled blocks.
class DocParser final : public DocumentParser {
 public:
  std::string name() const override { return "doc"; }
  std::span<const std::string_view> supported_extensions() const override { return kExt; }
  Result<ParsedDocument, ParserError> parse_document(const std::filesystem::path&) const override {
    // Two blocks: an email header with a label and a location, and a paragraph wrapped in blank
    // lines and spaces, under the title "Mail".
    return ParsedDocument{{{BlockKind::EmailHeader, "Subject: needle", "headers",
                            BlockLocation{"message", std::nullopt, 1}},
                           {BlockKind::Paragraph, "\n  body needle  \n\n", std::nullopt, std::nullopt}},
                          "Mail"};
  }
  uint64_t max_file_size() const override { return 1 << 20; }

 private:
  static constexpr std::array<std::string_view, 1> kExt = {"doc"};
};

// Files with a registered parser are searched through synthesised lines; the others keep their own
// line numbers, including the extensionless Makefile.
TEST_F(AgenticSearchTest, RegistryDocumentsGiveSynthesisedLines) {
  auto registry = std::make_shared<DocumentParserRegistry>();
  registry->register_parser(std::make_shared<PlainTextParser>());
  registry->register_parser(std::make_shared<DocParser>());
  put("m.doc", "raw bytes \xff");
  put("src.rs", "\n\nfn needle() {}\n");
  put("Makefile", "all:\n\tneedle\n");
  auto results = search_content(ws(), {"needle"}, 10, std::nullopt, 0, registry);
  ASSERT_EQ(results.size(), 3u);
  for (const FileSearchResult& r : results) {
    if (r.path.ends_with("m.doc")) {
      // The synthesised lines are the title as "# Mail", the location line, the labelled kind line
      // and then the block text. The paragraph loses its surrounding blank lines and trailing
      // spaces but keeps its leading indentation.
      EXPECT_EQ(r.lines, (Strings{"# Mail", "[loc] source=message, ordinal=1", "[email] headers",
                                  "Subject: needle", "  body needle"}));
    } else if (r.path.ends_with("src.rs")) {
      EXPECT_EQ(r.matches.at(0).line_number, 3u);  // the file's own line
    } else {
      EXPECT_EQ(r.matches.at(0).line_number, 2u);
    }
  }
}

TEST_F(AgenticSearchTest, ToolResolvesArgumentsAndReports) {
  AgenticSearchTool tool;
  put("src/auth.rs", "token here\n");
  // A query with no usable keywords still succeeds and returns the no-results message without
  // metadata.
  ToolOutput none = call(tool, R"({"query": "a"})");
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.content, "No results found for: a\n\nTry broader keywords or check the search path.");
  EXPECT_EQ(none.metadata, std::nullopt);
  // Mode names match without regard to case, and filename mode has its own no-match message.
  EXPECT_EQ(call(tool, R"({"query": "a", "mode": "FILENAME"})").content, "No files found matching: a");
  // A max_results given as a string or as a fraction is accepted without error.
  ToolOutput fast = call(tool, R"({"query": "token", "max_results": "5"})");
  EXPECT_EQ(fast.metadata, json::Value::object({{"keywords", json::Value::array({"token"})},
                                                {"mode", "fast"},
                                                {"result_count", 1}}));
  ToolOutput deep = call(tool, R"({"query": "token", "mode": "Deep", "max_results": 7.5})");
  // Deep mode adds initial_pool_size to the metadata that fast mode reports.
  EXPECT_EQ(deep.metadata, json::Value::object({{"initial_pool_size", 1},
                                                {"keywords", json::Value::array({"token"})},
                                                {"mode", "deep"},
                                                {"result_count", 1}}));
  EXPECT_TRUE(deep.content.starts_with("Deep search found 1 evidence region(s) for \"token\""));
  ToolOutput names = call(tool, R"({"query": "auth", "mode": "filename_only"})");
  EXPECT_EQ(names.content, (ws() / "src/auth.rs").string());
  EXPECT_EQ(names.metadata,
            json::Value::object({{"mode", "filename_only"}, {"result_count", 1}}));
  // The configured mode applies when the argument is not text.
  ctx_.agentic_search_config = AgenticSearchConfig{};
  ctx_.agentic_search_config->default_mode = "filename";
  // A mode argument that is not text falls back to the configured default_mode, here filename. An
  // unknown name such as "semantic" parses as Fast.
  EXPECT_EQ(call(tool, R"({"query": "auth", "mode": 3})").content, (ws() / "src/auth.rs").string());
  EXPECT_EQ(parse_search_mode("semantic"), SearchMode::Fast);
  // A missing query is a GeneralError rather than a failure output, so the task is run directly to
  // look at the error.
  auto missing = rt::testing::run(tool.execute(testing::json_args(R"({"q": 1})"), ctx_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query parameter is required");
}

}  // namespace
}  // namespace ovrin::code
