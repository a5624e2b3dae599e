/*
 * Tests the parse views directly and the tool end to end. The end-to-end cases use FileToolTest,
 * which writes workspace files and runs calls, together with a scripted model that replays pushed
 * replies and records each request. Each expected string is the exact text traced through the
 * formatting code, so any change to layout, budgets or caps in the views or the tool shows up
 * here.
 */
#include "core/tools/builtin/agentic_parse.hpp"

#include <gtest/gtest.h>

#include "core/document_parser/registry.hpp"
#include "core/llm/scripted_llm_test_support.hpp"
#include "core/tools/builtin/agentic_parse_views.hpp"
#include "core/tools/builtin/files_test_support.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

using testing::FileToolTest;

TEST(ParseStrategy, NamesAndDetection) {
  // Names match regardless of case, but surrounding whitespace is not trimmed.
  EXPECT_EQ(parse_strategy("NarRative"), ParseStrategy::Narrative);
  for (const char* s : {" narrative", "csv", "", "auto"}) {
    // "csv" is an extension, not a strategy name, and "auto" maps to Auto like any unknown text.
    EXPECT_EQ(parse_strategy(s), ParseStrategy::Auto) << s;
  }
  struct Case {
    const char* path;
    const char* text;
    ParseStrategy strategy;
  };
  // Each row pairs a path with text. Upper-case extensions decide the result through lowercasing,
  // and paths with no listed extension fall through to the comma heuristic.
  const Case cases[] = {
      {"README.MD", "", ParseStrategy::Narrative},
      {"lib.RS", "", ParseStrategy::Code},
      {"t.TSV", "", ParseStrategy::Tabular},
      {"c.yml", "", ParseStrategy::Structured},
      {"Makefile", "a,b,c\nd,e,f\nx\ny", ParseStrategy::Narrative},  // exactly half
      {".hidden", "a,b,c\nd,e,f\ng,h,i\ny", ParseStrategy::Tabular},
      {"r.pdf", "", ParseStrategy::Narrative},
      {"r.pdf", "a,b\nc,d", ParseStrategy::Narrative},  // single commas never count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_strategy(c.path, c.text), c.strategy) << c.path << " " << c.text;
  }
}

// The first block's label and source are blank, so both are dropped from the rendered output. Its
// title and content keep their spaces so the tests can show where trimming happens.
ParsedDocument two_blocks(std::optional<std::string> title) {
  return ParsedDocument{{{BlockKind::Heading, " Intro ", "  ", BlockLocation{" ", std::nullopt, 1}},
                         {BlockKind::Table, "a\tb\n1\t2", "sheet1", BlockLocation{"s.xml", 2, 1}}},
                        std::move(title)};
}

TEST(RenderLlmInput, Budgets) {
  const std::string header = "# Document: Report\n\n";
  const std::string first = "## Block 1: heading\nLocation: ordinal=1\nIntro\n\n";
  const std::string second =
      "## Block 2: table (sheet1)\nLocation: source=s.xml, page=2, ordinal=1\na\tb\n1\t2\n\n";
  const ParsedDocument doc = two_blocks(" Report ");
  struct Case {
    uint64_t budget;
    std::string text;
    bool truncated;
    uint64_t included;
  };
  // The three pieces are ASCII, so their byte sizes equal their character counts and can serve as
  // budgets.
  const uint64_t all = text::char_count(header + first + second);
  const std::vector<Case> cases = {
      {0, "", true, 0},
      {5, "# Doc", true, 0},
      {all, header + first + second, false, 2},
      {header.size() + first.size() + 10, header + first + "## Block 2\n… [truncated]", true, 1},
      {header.size() + first.size(), header + first, true, 1},
  };
  for (const Case& c : cases) {
    LlmInput in = render_llm_input(doc, c.budget);
    EXPECT_EQ(in.text, c.text) << c.budget;
    EXPECT_EQ(in.truncated, c.truncated) << c.budget;
    EXPECT_EQ(in.blocks_included, c.included) << c.budget;
  }
  // With no blocks, nothing is left out unless the budget is zero.
  EXPECT_EQ(render_llm_input(ParsedDocument{}, 10).truncated, false);
  EXPECT_EQ(render_llm_input(ParsedDocument{}, 0).truncated, true);
  // Characters, not bytes: the cut never splits one.
  ParsedDocument accents = ParsedDocument::single_text_block("ééééé");
  // The piece is "## Block 1: raw\nééééé\n\n", so 3 characters of the five accented ones remain
  // after the header. A newline is added before the marker because the cut does not end in one.
  LlmInput cut = render_llm_input(accents, 19);  // "## Block 1: raw\n" is 16 characters
  EXPECT_EQ(cut.text, "## Block 1: raw\nééé\n… [truncated]");
}

TEST(StructuralSummary, PerStrategy) {
  EXPECT_EQ(structural_summary(ParsedDocument{}, ParseStrategy::Code),
            "\n## Structural Summary\n\n(no structure detected)\n");
  const ParsedDocument doc = two_blocks(std::string(" T "));
  // Only table blocks are listed: the first non-blank line is the header, and the remaining one is
  // a data row.
  EXPECT_EQ(structural_summary(doc, ParseStrategy::Tabular),
            "\n## Structural Summary\n\n### sheet1\n\nHeader row: `a\tb`\nData rows: 1\n\n");
  EXPECT_EQ(structural_summary(doc, ParseStrategy::Narrative),
            "\n## Structural Summary\n\n###  T \n\n### Heading\n\n_Location: ordinal=1_\n\n> Intro\n\n"
            "### sheet1\n\n_Location: source=s.xml, page=2, ordinal=1_\n\n> a\tb\n> 1\t2\n\n");
  ParsedDocument no_table = ParsedDocument::single_text_block("x");
  // Without a table block, the tabular view falls back to the same outline as structured.
  EXPECT_EQ(structural_summary(no_table, ParseStrategy::Tabular),
            structural_summary(no_table, ParseStrategy::Structured));
  std::string code;
  for (int i = 0; i < 53; ++i) code += fmt::format("  fn f{}() {{}}\n", i);
  std::string symbols = structural_summary(ParsedDocument::single_text_block(code), ParseStrategy::Code);
  EXPECT_TRUE(symbols.starts_with("\n## Structural Summary\n\n### Symbols\n\n- `fn f0() {}`\n"));
  // 53 symbols are capped at 50, and the overflow line counts the other 3; the symbols appear
  // without their indentation.
  EXPECT_TRUE(symbols.ends_with("- `fn f49() {}`\n… 3 more symbols\n"));
  EXPECT_EQ(structural_summary(no_table, ParseStrategy::Code),
            "\n## Structural Summary\n\n(no symbols detected)\n");
  ParsedDocument many;
  for (int i = 0; i < 14; ++i) many.blocks.push_back({BlockKind::Paragraph, "1\n2\n\n3\n4\n5", {}, {}});
  std::string outline = structural_summary(many, ParseStrategy::Narrative);
  // Each of the 14 blocks has 5 non-blank lines, so 3 are quoted and 2 counted; only 12 blocks are
  // shown, leaving 2 counted.
  EXPECT_TRUE(outline.ends_with("> 3\n_… 2 more lines_\n\n_… 2 more blocks_\n"));
  ParsedDocument blank{{{BlockKind::Raw, " \n", {}, {}}}, std::nullopt};
  EXPECT_EQ(structural_summary(blank, ParseStrategy::Narrative),
            "\n## Structural Summary\n\n### Raw Content\n\n(empty block)\n\n");
}

TEST(DescribeParserConfig, Forms) {
  EXPECT_EQ(describe_parser_config(std::nullopt), "unset");
  EXPECT_EQ(describe_parser_config(DefaultParserConfig{}),
            "enabled=true, max_file_size_mb=50, ocr=unset");
  DefaultParserConfig ocr;
  ocr.enabled = false;
  ocr.ocr = DefaultParserOcrConfig{};
  ocr.ocr->prompt = "hidden";
  // The OCR prompt is set but never shown in the description.
  EXPECT_EQ(describe_parser_config(ocr),
            "enabled=false, max_file_size_mb=50, ocr.enabled=true, ocr.model=unset, "
            "ocr.max_images=8, ocr.dpi=144");
}

class AgenticParseTest : public FileToolTest {
 protected:
  std::shared_ptr<testing::ScriptedLlm> llm_ = std::make_shared<testing::ScriptedLlm>();
  AgenticParseTool tool_{llm_};
};

TEST_F(AgenticParseTest, ReportWithoutQuery) {
  put("notes.md", "# Title\n\nSome words here.\n");
  // With no registry, the file is read as one raw block, and the ".md" extension gives narrative.
  ToolOutput out = call(tool_, R"({"path": "notes.md"})");
  ASSERT_TRUE(out.success);
  const std::string file = (ws() / "notes.md").string();
  EXPECT_EQ(out.content, "# Agentic Parse: `" + file +
                             "`\n\n- **Strategy**: `narrative`\n- **Default Parser**: `unset`\n"
                             "- **Blocks**: 1 (non-empty: 1)\n- **Lines**: 3\n- **Words**: 5\n"
                             "\n## Structural Summary\n\n### Raw Content\n\n> # Title\n"
                             "> Some words here.\n\n");
  EXPECT_EQ(out.metadata, json::Value::object({{"file", file},
                                               {"strategy", "narrative"},
                                               {"default_parser", nullptr},
                                               {"blocks", 1},
                                               {"non_empty_blocks", 1},
                                               {"lines", 3},
                                               {"words", 5},
                                               {"llm_used", false},
                                               {"llm_input_truncated", false},
                                               {"llm_blocks_included", 1}}));
  EXPECT_TRUE(llm_->requests().empty());
}

TEST_F(AgenticParseTest, QueryGoesToTheModelAlone) {
  put("data.csv", "a,b,c\n1,2,3\n");
  llm_->push(testing::reply(testing::text_reply("Three columns.")));
  // The failure is queued for the second call below.
  llm_->push(testing::fail("model down"));
  ctx_.agentic_parse_config = AgenticParseConfig{};
  // The config's default strategy applies because no strategy argument is given, so the CSV is
  // reported as code.
  ctx_.agentic_parse_config->default_strategy = "code";
  ToolOutput out = call(tool_, R"({"path": "data.csv", "query": "Columns?", "max_chars": 0})");
  ASSERT_TRUE(out.success);
  EXPECT_TRUE(out.content.ends_with("\n## Query Answer\n\nThree columns.\n"));
  const std::string file = (ws() / "data.csv").string();
  auto requests = llm_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].system, std::string(kDocumentAnalysisPrompt));
  EXPECT_TRUE(requests[0].tools.empty());
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].text(),
            "Document: `" + file +
                "`\nParse strategy: code\n\n--- DOCUMENT ---\n\n--- END DOCUMENT ---"
                "\nLLM input was truncated to 0 chars across 0 block(s).\n\nQuery: Columns?");
  // An empty query still reaches the model, which now fails; the strategy name is matched
  // regardless of case.
  ToolOutput failed = call(tool_, R"({"path": "data.csv", "query": "", "strategy": "TABULAR"})");
  EXPECT_TRUE(failed.success);
  // The model error appears in the answer, but the output stays successful.
  EXPECT_TRUE(failed.content.ends_with("\n## Query Answer\n\n[LLM extraction failed: model down]\n"));
  EXPECT_EQ(failed.metadata->get("llm_used")->as_bool(), true);
  EXPECT_EQ(*failed.metadata->get("strategy")->get_string(), "tabular");
}

TEST_F(AgenticParseTest, FailuresAndFallbacks) {
  put("bin.dat", "\xff\xfe");
  put("dir/x.txt", "x");
  put("big.txt", "hello");
  auto registry = std::make_shared<DocumentParserRegistry>();
  registry->register_parser(std::make_shared<PlainTextParser>());
  ctx_.document_parsers = registry;
  struct Case {
    const char* args;
    std::string error;  // the call fails
    std::string output; // or an unsuccessful output
  };
  const std::string cannot = "Cannot read `{}` — it appears to be a binary file with no registered "
                             "parser. Register a DocumentParser for this format via SessionOptions.";
  // Argument and path problems fail the call, while files that cannot be loaded give an
  // unsuccessful output with no metadata. The directory case reaches the same "Cannot read" text
  // as the binary file.
  const std::vector<Case> cases = {
      {R"({"file": "x"})", "path parameter is required", ""},
      {R"({"path": 5})", "path parameter is required", ""},
      {R"({"path": "../outside"})", "Path escapes workspace: ../outside", ""},
      {R"({"path": "bin.dat"})", "", fmt::format(fmt::runtime(cannot), (ws() / "bin.dat").string())},
      {R"({"path": "dir"})", "", fmt::format(fmt::runtime(cannot), (ws() / "dir").string())},
  };
  for (const Case& c : cases) {
    auto r = rt::testing::run(tool_.execute(testing::json_args(c.args), ctx_));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.args;
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->content, c.output);
    EXPECT_EQ(r->metadata, std::nullopt);
  }
  auto missing = rt::testing::run(tool_.execute(testing::json_args(R"({"path": "none"})"), ctx_));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to resolve path: "));
  // Beyond the parser limit the fallback read is refused too.
  ctx_.document_parsers = nullptr;
  ctx_.default_parser_config = DefaultParserConfig{};
  // A zero megabyte limit makes the limit 0 bytes.
  ctx_.default_parser_config->max_file_size_mb = 0;
  ToolOutput big = call(tool_, R"({"path": "big.txt"})");
  EXPECT_FALSE(big.success);
  EXPECT_EQ(big.content, "File too large: `" + (ws() / "big.txt").string() +
                             "` (5 bytes, limit 0 bytes)");
}

}  // namespace
}  // namespace ovrin::code
