/*
 * Unit tests for the path helpers, ParsedDocument flattening, line splitting, the plain-text
 * parser and the registry's lookup, size gate and log events. TempDir gives each test a fresh
 * directory under /tmp and deletes it with its contents on destruction. FakeParser claims "PDF"
 * and "xml" so the tests can check case folding and which registration wins an extension.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "core/document_parser/registry.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/docparser-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path_); }
  stdfs::path write(const std::string& name, const std::string& bytes) const {
    stdfs::path p = path_ / name;
    // Binary mode writes the bytes unchanged; the temporary stream is closed at the end of the
    // statement, so the file is complete before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Claims "pdf" and "xml" like a document parser would; answers one paragraph.
class FakeParser final : public DocumentParser {
 public:
  explicit FakeParser(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::span<const std::string_view> supported_extensions() const override { return kExts; }
  Result<ParsedDocument, ParserError> parse_document(const stdfs::path&) const override {
    return ParsedDocument{{{BlockKind::Paragraph, name_, std::nullopt, std::nullopt}}, "t"};
  }
  // 1 << 20 is 1048576, the same limit as PlainTextParser.
  uint64_t max_file_size() const override { return 1 << 20; }

 private:
  // The upper-case "PDF" tests folding: the registry keys it as "pdf" and can_parse compares
  // case-insensitively.
  static constexpr std::array<std::string_view, 2> kExts = {"PDF", "xml"};
  std::string name_;
};

TEST(PathExtension, FollowsTheDotRule) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
    std::optional<std::string> stem;
  };
  // "bad.\xff" has an extension that is not UTF-8 yet still yields the stem "bad"; "\xff.txt" has
  // a good extension but a stem that is not UTF-8.
  const Case cases[] = {
      {"dir/Report.PDF", "PDF", "Report"},
      {"a.", "", "a"},
      {".bashrc", std::nullopt, ".bashrc"},
      {"x.tar.gz", "gz", "x.tar"},
      {"dir.d/Makefile", std::nullopt, "Makefile"},
      {"bad.\xff", std::nullopt, "bad"},
      {"\xff.txt", "txt", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(file_stem_title(c.path), c.stem) << c.path;
  }
}

TEST(ParsedDocument, ToTextSkipsBlankPiecesAndTrims) {
  ParsedDocument doc{{{BlockKind::Paragraph, "  Hello \n", "word/document.xml", std::nullopt},
                      {BlockKind::Raw, " \n\t", std::nullopt, std::nullopt},
                      {BlockKind::Heading, "", "  ", std::nullopt},
                      {BlockKind::Table, "a\tb", " sheet ", BlockLocation{"s", 1, 2}}},
                     "  Report "};
  // Trace: the title trims to "Report"; the first block becomes "word/document.xml\nHello"; the
  // whitespace-only raw block and the block with blank label and empty content are dropped; the
  // table gives "sheet\na\tb". Locations never reach the text.
  EXPECT_EQ(doc.to_text(), "Report\n\nword/document.xml\nHello\n\nsheet\na\tb");
  EXPECT_EQ(ParsedDocument{}.to_text(), "");
  ParsedDocument label_only{{{BlockKind::Paragraph, "", "lbl", std::nullopt}}, std::nullopt};
  EXPECT_EQ(label_only.to_text(), "lbl");
  EXPECT_EQ(ParsedDocument::single_text_block(" x ").blocks.at(0),
            (DocumentBlock{BlockKind::Raw, " x ", std::nullopt, std::nullopt}));
}

TEST(TextLines, DropsCarriageReturnsAndTheLastEmptyLine) {
  EXPECT_EQ(text_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  // A '\r' that is not directly before '\n' stays, and an empty line in the middle is kept.
  EXPECT_EQ(text_lines("a\rb\n\nc"), (std::vector<std::string_view>{"a\rb", "", "c"}));
  EXPECT_TRUE(text_lines("").empty());
}

TEST(PlainTextParser, ReadsUtf8WholeAndNamesTheFailure) {
  TempDir dir;
  PlainTextParser parser;
  // The override of parse returns the file untouched: no CRLF conversion and no trimming.
  EXPECT_EQ(parser.parse(dir.write("a.txt", "x\r\n y ")), "x\r\n y ");
  auto empty = parser.parse_document(dir.write("e.md", ""));
  ASSERT_TRUE(empty);
  // An empty file is not an error; it becomes one raw block with empty content.
  EXPECT_EQ(*empty, ParsedDocument::single_text_block(""));
  stdfs::path bad = dir.write("bad.txt", "\xff\xfe");
  auto err = parser.parse(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "plain-text parser: failed to read " + bad.string() +
                                       ": stream did not contain valid UTF-8");
  // The UTF-8 failure is folded into the message, with no cause attached.
  EXPECT_EQ(err.error().cause(), nullptr);
  auto missing = parser.parse_document(dir.path() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("plain-text parser: failed to read "));
  EXPECT_TRUE(parser.can_parse("notes.TXT"));
  // "build.makefile" matches through its extension "makefile"; a bare "Makefile" has no dot, so it
  // has no extension and no match.
  EXPECT_TRUE(parser.can_parse("build.makefile"));
  EXPECT_FALSE(parser.can_parse("Makefile"));
  EXPECT_FALSE(parser.can_parse("a.pdf"));
}

TEST(DocumentParserRegistry, FindsByExtensionThenCanParse) {
  DocumentParserRegistry reg;
  reg.register_parser(std::make_shared<PlainTextParser>());
  auto fake = std::make_shared<FakeParser>("default-parser");
  reg.register_parser(fake);
  struct Case {
    const char* path;
    const char* parser;  // nullptr: none
  };
  // "data.xml" is claimed by both parsers and goes to the fake one, registered later. "Makefile"
  // and "Dockerfile" find nothing because the fallback can_parse also works on extensions only.
  const Case cases[] = {
      {"Report.PDF", "default-parser"}, {"notes.Txt", "plain-text"},
      {"Makefile", nullptr},            {"Dockerfile", nullptr},
      {"build.makefile", "plain-text"}, {"data.xml", "default-parser"},
      {"x.\xff", nullptr},              {".bashrc", nullptr},
      {"archive.zip", nullptr},
  };
  for (const Case& c : cases) {
    DocumentParserHandle p = reg.find_parser(c.path);
    if (c.parser == nullptr) {
      EXPECT_EQ(p, nullptr) << c.path;
    } else {
      ASSERT_NE(p, nullptr) << c.path;
      EXPECT_EQ(p->name(), c.parser) << c.path;
    }
  }
  // A later parser for the same extension takes the map; the list keeps both.
  reg.register_parser(std::make_shared<FakeParser>("custom-pdf"));
  // The second fake takes over the map entries for "pdf" and "xml".
  EXPECT_EQ(reg.find_parser("a.pdf")->name(), "custom-pdf");
  EXPECT_EQ(reg.parsers().size(), 3u);
  // parsers() stays in registration order: plain-text, the first fake, then custom-pdf.
  EXPECT_EQ(reg.parsers()[1], fake);
  EXPECT_EQ(DocumentParserRegistry::empty().find_parser("a.txt"), nullptr);
}

TEST(DocumentParserRegistry, ParseSkipsOversizedAndFailingFiles) {
  TempDir dir;
  DocumentParserRegistry reg;
  reg.register_parser(std::make_shared<PlainTextParser>());
  // A file of exactly 1048576 bytes passes, because the size check is strictly greater-than.
  stdfs::path exact = dir.write("exact.txt", std::string(1048576, 'a'));
  stdfs::path over = dir.write("notes.txt", std::string(1048577, 'a'));
  // A lone lead byte of a two-byte UTF-8 sequence, so reading fails.
  stdfs::path bad = dir.write("bad.txt", "\xc3");
  log::CaptureSink sink("debug");
  ASSERT_TRUE(reg.parse(exact));
  EXPECT_EQ(reg.parse(over), std::nullopt);
  EXPECT_EQ(reg.parse(bad), std::nullopt);
  // No parser claims a bare "Makefile", so parse returns before any size query or log event.
  EXPECT_EQ(reg.parse(dir.path() / "Makefile"), std::nullopt);
  EXPECT_EQ(DocumentParserRegistry::empty().parse(exact), std::nullopt);
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const log::Event& e : sink.events()) {
    if (e.target == kDocumentParserLogTarget) seen.emplace_back(e.level, e.message);
  }
  // Exactly two events: a debug event for the oversized file and a warning for the bad one. The
  // file of exact size and the lookups that find no parser log nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(log::Level::Debug,
                                    "Skipping " + over.string() +
                                        " (1048577): exceeds parser 'plain-text' limit of "
                                        "1048576 bytes"));
  EXPECT_EQ(seen[1].first, log::Level::Warn);
  EXPECT_EQ(seen[1].second, "Parser 'plain-text' failed on " + bad.string() +
                                ": plain-text parser: failed to read " + bad.string() +
                                ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace ovrin::code
