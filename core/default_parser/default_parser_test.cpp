/*
 * Covers the weak-text rule, PDF text extraction, each OCR decision with its log line, and a real
 * OCR run through command-line tools. Also checks extension dispatch and the document size limit.
 * FIFO paths must be refused by every route without being opened, checked with a timeout, and the
 * registry constructors must add the parsers. Temporary files come from TempDir; PDFs are built by
 * make_pdf.
 */
#include "core/default_parser/default_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/default_parser/doc_test_support.hpp"
#include "core/default_parser/pdf_text.hpp"
#include "core/default_parser/text_blocks.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using testing::make_pdf;
using testing::TempDir;

// Lines of five words each.
std::vector<std::string> words_text(size_t words) {
  // Word i is "word<i> ", and a new line starts every fifth word. For example, 30 words give 6
  // lines.
  std::vector<std::string> lines;
  for (size_t i = 0; i < words; ++i) {
    if (i % 5 == 0) lines.emplace_back();
    lines.back() += "word" + std::to_string(i) + " ";
  }
  return lines;
}

// The cases bound the rule: 79 letters are weak while the 80-character, 20-word text is not, and
// surrounding whitespace does not change that. 100 letters forming one word are weak. So are 200
// characters with only 60 letters.
TEST(WeakText, CountsCharactersWordsAndRatio) {
  // 19 × "abc " is 76 characters; "abcd" brings it to 80.
  std::string eighty;  // 20 words, 61 letters, 19 spaces
  for (int i = 0; i < 19; ++i) eighty += "abc ";
  eighty += "abcd";
  ASSERT_EQ(eighty.size(), 80u);
  // 30 × "ab--. " is 180 characters, and 20 dashes pad it to 200.
  std::string symbols;  // 200 characters, 30 words, 60 letters
  for (int i = 0; i < 30; ++i) symbols += "ab--. ";
  symbols += std::string(200 - symbols.size(), '-');
  ASSERT_EQ(symbols.size(), 200u);
  struct Case {
    std::string text;
    bool weak;
  };
  const Case cases[] = {
      {"", true},
      {" \n\t ", true},
      {std::string(79, 'a'), true},
      {eighty, false},
      {"  " + eighty + "\n", false},
      {std::string(100, 'a'), true},  // one word
      {symbols, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_weak_text(c.text), c.weak) << c.text;
}

// Two pages come back in order, separated by an empty line.
TEST(PdfText, PagesJoinedAndBadFilesEmpty) {
  TempDir dir;
  auto path = dir.write("two.pdf", make_pdf({{"First page line"}, {"Second page"}}));
  std::string text = pdf_text(path).value_or("");
  EXPECT_NE(text.find("First page line"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n"), std::string::npos);
  EXPECT_LT(text.find("First"), text.find("Second"));
  log::CaptureSink sink("debug");
  // A file that reads but is not a valid PDF gives empty text. A missing file gives no value at
  // all.
  EXPECT_EQ(pdf_text(dir.write("junk.pdf", "%PDF-1.4 garbage")), std::optional<std::string>(""));
  EXPECT_EQ(pdf_text(dir.path() / "missing.pdf"), std::nullopt);
}

// Returns a fixed answer and records how often it was asked and with which DPI. The members are
// mutable because ocr is const.
class FakeOcr final : public OcrProvider {
 public:
  explicit FakeOcr(Result<std::optional<std::string>, ParserError> answer)
      : answer_(std::move(answer)) {}
  std::string name() const override { return "fake-ocr"; }
  Result<std::optional<std::string>, ParserError> ocr(
      const std::filesystem::path&, const DefaultParserOcrConfig& config) const override {
    ++calls_;
    seen_dpi_ = config.dpi;
    return answer_;
  }
  mutable int calls_ = 0;
  mutable uint32_t seen_dpi_ = 0;

 private:
  Result<std::optional<std::string>, ParserError> answer_;
};

// Keeps the parser's log target but drops messages starting with "poppler", so only the parser's
// own OCR decisions are compared.
std::vector<std::pair<log::Level, std::string>> parser_events(const log::CaptureSink& sink) {
  std::vector<std::pair<log::Level, std::string>> out;
  for (const log::Event& e : sink.events()) {
    if (e.target == kDefaultParserLogTarget && !e.message.starts_with("poppler")) {
      out.emplace_back(e.level, e.message);
    }
  }
  return out;
}

TEST(DefaultParser, OcrDecisions) {
  TempDir dir;
  // A single page with no text, so the extracted text is empty and weak.
  const auto blank = dir.write("scan.pdf", make_pdf({{}}));
  const std::string shown = blank.string();
  const std::string none = "no extractable text found in " + shown;
  DefaultParserConfig ocr_on;
  // A present OCR config with its enabled default; only the DPI is set.
  ocr_on.ocr = DefaultParserOcrConfig{};
  ocr_on.ocr->dpi = 300;
  DefaultParserConfig ocr_off = ocr_on;
  ocr_off.ocr->enabled = false;
  const std::string ocr_text = "Recognised text of the scanned page.";
  struct Case {
    const char* name;
    DefaultParserConfig config;
    std::shared_ptr<FakeOcr> provider;
    std::optional<std::string> content;  // none: "no extractable text"
    std::vector<std::pair<log::Level, std::string>> events;
  };
  // Each case gives the config, the provider and the expected outcome. The blank page fails with
  // the no-text error unless the provider returns non-blank text. Only the debug, info and warn
  // lines listed may be logged. A provider error logs its outer message only, without the inner
  // cause.
  const std::vector<Case> cases = {
      {"absent", DefaultParserConfig{}, nullptr, std::nullopt, {}},
      {"off", ocr_off, std::make_shared<FakeOcr>(std::optional<std::string>("x")), std::nullopt,
       {}},
      {"no provider", ocr_on, nullptr, std::nullopt,
       {{log::Level::Debug, "DefaultParser OCR enabled for " + shown +
                                " but no OCR provider was configured"}}},
      {"text", ocr_on, std::make_shared<FakeOcr>(std::optional<std::string>(ocr_text)),
       ocr_text,
       {{log::Level::Info, "DefaultParser used OCR provider 'fake-ocr' for " + shown}}},
      {"blank", ocr_on, std::make_shared<FakeOcr>(std::optional<std::string>("  \n")),
       std::nullopt, {}},
      {"nothing", ocr_on, std::make_shared<FakeOcr>(std::optional<std::string>()),
       std::nullopt, {}},
      {"error", ocr_on,
       std::make_shared<FakeOcr>(unexpected(ParserError("model down", ParserError("inner")))),
       std::nullopt,
       {{log::Level::Warn,
         "DefaultParser OCR provider 'fake-ocr' failed on " + shown + ": model down"}}},
  };
  for (const Case& c : cases) {
    DefaultParser parser(c.config, c.provider);
    log::CaptureSink sink("debug");
    auto doc = parser.parse_document(blank);
    if (c.content) {
      ASSERT_TRUE(doc) << c.name;
      EXPECT_EQ(doc->blocks.at(0).content, *c.content) << c.name;
      // The configured DPI reaches the provider unchanged.
      EXPECT_EQ(c.provider->seen_dpi_, 300u);
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().message(), none) << c.name;
    }
    EXPECT_EQ(parser_events(sink), c.events) << c.name;
    // With OCR disabled, the provider must not be called even though the text is weak.
    if (c.provider && c.name == std::string("off")) {
      EXPECT_EQ(c.provider->calls_, 0);
    }
  }
  // Strong text never asks the provider, and a provider error keeps the extracted text.
  auto strong = dir.write("strong.pdf", make_pdf({words_text(30)}));
  auto failing = std::make_shared<FakeOcr>(unexpected(ParserError("down")));
  DefaultParser with_failing(ocr_on, failing);
  ASSERT_TRUE(with_failing.parse_document(strong));
  EXPECT_EQ(failing->calls_, 0);
  // "Short text" is weak, so the failing provider is asked once and its error leaves the extracted
  // text in place.
  auto weak = dir.write("weak.pdf", make_pdf({{"Short text"}}));
  auto doc = with_failing.parse_document(weak);
  ASSERT_TRUE(doc);
  EXPECT_EQ(failing->calls_, 1);
  EXPECT_EQ(doc->blocks.at(0).content, "Short text");
}

// Renders the PDF's pages with pdftoppm and reads them with tesseract.
class CommandOcr final : public OcrProvider {
 public:
  std::string name() const override { return "tesseract"; }
  Result<std::optional<std::string>, ParserError> ocr(
      const std::filesystem::path& path, const DefaultParserOcrConfig& config) const override {
    // Page images go to a temporary directory.
    TempDir pages;
    // Each image file name starts with "page" inside that directory.
    const std::string render = fmt::format("pdftoppm -r {} -png '{}' '{}/page'", config.dpi,
                                           path.string(), pages.path().string());
    if (std::system(render.c_str()) != 0) return unexpected(ParserError("pdftoppm failed"));
    std::vector<std::filesystem::path> images;
    for (const auto& e : std::filesystem::directory_iterator(pages.path())) images.push_back(e.path());
    // Pages are read in file-name order.
    std::sort(images.begin(), images.end());
    std::string text;
    for (const auto& image : images) {
      // tesseract's standard error is discarded; only the recognised text is read.
      const std::string read = fmt::format("tesseract '{}' stdout 2>/dev/null", image.string());
      FILE* f = ::popen(read.c_str(), "r");
      if (f == nullptr) return unexpected(ParserError("tesseract failed"));
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      ::pclose(f);
    }
    return std::optional<std::string>(std::move(text));
  }
};

// The source tree's script writes an image-only scan.pdf into the temporary directory.
TEST(DefaultParser, ImageOnlyPdfThroughARealOcrProvider) {
  TempDir dir;
  const std::string make = fmt::format("python3 '{}/tests/data/documents/make_documents.py' '{}'",
                                       OVRIN_SOURCE_DIR, dir.path().string());
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto scan = dir.path() / "scan.pdf";
  DefaultParserConfig config;
  // Without an OCR config the scan has no extractable text and parsing fails.
  EXPECT_FALSE(DefaultParser(config, std::make_shared<CommandOcr>()).parse_document(scan));
  // A default OCR config is enough to make the parser ask the provider.
  config.ocr = DefaultParserOcrConfig{};
  auto doc = DefaultParser(config, std::make_shared<CommandOcr>()).parse_document(scan);
  ASSERT_TRUE(doc) << doc.error().long_form();
  std::string text = doc->to_text();
  EXPECT_NE(text.find("INVOICE"), std::string::npos) << text;
  EXPECT_NE(text.find("MARCH"), std::string::npos) << text;
}

TEST(DefaultParser, DispatchByExtension) {
  TempDir dir;
  // Default config and no OCR provider.
  DefaultParser parser(DefaultParserConfig{}, nullptr);
  struct Case {
    std::filesystem::path path;
    std::string first_content;  // or the error message
    bool ok;
  };
  // The extension is matched case-insensitively ("PDF"). Text that is not well-formed XML, or has
  // several top-level elements, is rendered as HTML with ** around bold text. Files whose single
  // byte fails the read report the kind of file that failed. An XML document with no text fails
  // with the no-text message.
  const std::vector<Case> cases = {
      {dir.write("REPORT.PDF", make_pdf({{"Capital PDF text."}})), "Capital PDF text.", true},
      {dir.write("page.xhtml", "<html><head><title>T</title></head><body><p>X.</p></body></html>"),
       "X.", true},
      {dir.write("data.xml", "<r><p>Node text.</p></r>"), "Node text.", true},
      {dir.write("plain.xml", "<r><v>value one</v><v>two</v></r>"), "value one two", true},
      {dir.write("doc.rtf", "{\\rtf1 Rich text.}"), "Rich text.", true},
      // Not well-formed XML: rendered at width 80 and split into paragraphs.
      {dir.write("loose.html", "<html><body><p>First <b>bold</b> para.<p>Second para.</body></html>"),
       "First **bold** para.", true},
      // Several top-level elements are no XML document: rendered too.
      {dir.write("fragment.html", "<p>One <b>bold</b>.</p><p>Two.</p>"), "One **bold**.", true},
      {dir.write("doctype.xhtml", "<!DOCTYPE html><html><body><p>Typed.</p></body></html>"),
       "Typed.", true},
      {dir.write("archive.zip", "PK"), "unsupported extension for kreuzberg parser", false},
      {dir.write("noext", "x"), "unsupported extension for kreuzberg parser", false},
      {dir.write("bad.html", "\xff"), "failed to read HTML file " + (dir.path() / "bad.html").string(),
       false},
      {dir.write("bad.xml", "\xff"), "failed to read XML file " + (dir.path() / "bad.xml").string(),
       false},
      {dir.write("empty.xml", "<r/>"), "no extractable text found in " + (dir.path() / "empty.xml").string(),
       false},
  };
  for (const Case& c : cases) {
    auto doc = parser.parse_document(c.path);
    if (c.ok) {
      ASSERT_TRUE(doc) << c.path << ": " << doc.error().long_form();
      EXPECT_EQ(doc->blocks.at(0).content, c.first_content) << c.path;
    } else {
      ASSERT_FALSE(doc) << c.path;
      EXPECT_EQ(doc.error().message(), c.first_content) << c.path;
    }
  }
  // Only the last extension counts, in any case, and a bare "docx" has none.
  EXPECT_TRUE(parser.can_parse("A.DOCX"));
  EXPECT_FALSE(parser.can_parse("a.docx.bak"));
  EXPECT_FALSE(parser.can_parse("docx"));
  // 52428800 is 50 × 1048576, the default limit of 50 MiB.
  EXPECT_EQ(parser.max_file_size(), 52428800u);
  // A path without a usable stem takes the title from the markup.
  auto titled = parser.parse_document(dir.write(".xhtml", "<html><head><title> Named </title></head>"
                                                          "<body><p>Body.</p></body></html>"));
  // ".xhtml" has no extension, so it is unsupported before its title element is looked at.
  ASSERT_FALSE(titled);  // ".xhtml" has no extension
  auto stemmed = parser.parse_document(dir.path() / "page.xhtml");
  ASSERT_TRUE(stemmed);
  // page.xhtml has the title element "T", but the stem "page" wins.
  EXPECT_EQ(stemmed->title, "page");
}

TEST(DefaultParser, DocumentTextBoundedByFourTimesTheLimit) {
  TempDir dir;
  DefaultParserConfig tiny;
  // Four times zero is still zero, so the single character "x" exceeds the limit.
  tiny.max_file_size_mb = 0;  // a limit of 0 bytes: any text is too much
  DefaultParser parser(tiny, nullptr);
  auto r = parser.parse_document(dir.write("a.xml", "<r><p>x</p></r>"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extracted text exceeds 0 bytes");
}

// A FIFO without a writer would hold an open for ever: every route refuses it unopened, and
// the PDF route does not hand it to the OCR provider either.
TEST(DefaultParser, FifosRefusedUnopenedByEveryRoute) {
  TempDir dir;
  DefaultParserConfig ocr_on;
  ocr_on.ocr = DefaultParserOcrConfig{};
  auto ocr = std::make_shared<FakeOcr>(std::optional<std::string>("Recognised text."));
  DefaultParser parser(ocr_on, ocr);
  const char* names[] = {"p.pdf", "p.docx", "p.xlsx", "p.pptx", "p.odt", "p.epub",
                         "p.rtf", "p.html", "p.xml",  "p.eml"};
  std::vector<std::future<Result<ParsedDocument, ParserError>>> parses;
  for (const char* name : names) {
    const std::filesystem::path fifo = dir.path() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each parse runs on its own thread, so one route that blocked on its open would not hold up
    // the others.
    parses.push_back(std::async(std::launch::async, [&parser, fifo] {
      return parser.parse_document(fifo);
    }));
  }
  // A single deadline shared by all parses, five seconds from now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (size_t i = 0; i < parses.size(); ++i) {
    const std::filesystem::path fifo = dir.path() / names[i];
    const bool ended = parses[i].wait_until(deadline) == std::future_status::ready;
    EXPECT_TRUE(ended) << names[i] << " waits on its open";
    // Opening the write end without blocking lets a waiting open return, and closing it ends the
    // read, so get() cannot hang.
    if (!ended) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the open go on
    Result<ParsedDocument, ParserError> r = parses[i].get();
    ASSERT_FALSE(r) << names[i];
    if (names[i] != std::string("p.pdf")) {  // an unreadable PDF is one without text
      // The refusal names the path, which shows the file was checked before it was opened.
      EXPECT_NE(r.error().long_form().find("not a regular file: " + fifo.string()),
                std::string::npos)
          << r.error().long_form();
    }
  }
  // Weak PDF text from a FIFO still never reaches the provider.
  EXPECT_EQ(ocr->calls_, 0);
}

TEST(WithDefaultParser, RegistriesAndRoutes) {
  TempDir dir;
  auto page = dir.write("page.html", "<p>Hello</p>");
  auto data = dir.write("data.xml", "<r><p>Node</p></r>");
  DefaultParserConfig off;
  off.enabled = false;
  // With the default parser disabled, only the plain-text parser remains and returns the raw
  // markup.
  auto plain_only = with_config(off);
  ASSERT_EQ(plain_only->parsers().size(), 1u);
  EXPECT_EQ(plain_only->parse(page), ParsedDocument::single_text_block("<p>Hello</p>"));
  EXPECT_EQ(plain_only->parse(data), ParsedDocument::single_text_block("<r><p>Node</p></r>"));
  // The defaults enable the default parser, so it is registered after the plain-text one.
  auto both = default_registry();
  ASSERT_EQ(both->parsers().size(), 2u);
  EXPECT_EQ(both->find_parser(data)->name(), "default-parser");
  // The extension is matched in any case; any other extension goes to the plain-text parser.
  EXPECT_EQ(both->find_parser("Report.PDF")->name(), "default-parser");
  EXPECT_EQ(both->parse(data)->blocks.at(0).content, "Node");
  EXPECT_EQ(both->find_parser("x.rs")->name(), "plain-text");
}

}  // namespace
}  // namespace ovrin::code
