/*
 * Checks each ZIP route end to end. Each test builds a container in a TempDir with dir.zip from
 * name and content pairs and runs an extract_* function with a 1 MiB member limit. It then
 * compares the blocks' kinds, contents, labels and locations, or the error messages and causes.
 * Helpers and lambdas write minimal WordprocessingML, worksheet and slide XML. The namespace URIs
 * can be any string, since the routes compare local names.
 */
#include "core/default_parser/office.hpp"

#include <gtest/gtest.h>

#include "core/default_parser/doc_test_support.hpp"

namespace ovrin::code {
namespace {

using testing::TempDir;
// 1 MiB per member, so document_bytes() is 4 MiB; the messages below quote 1048576 and 4194304.
constexpr ExtractLimits kLimits{1 << 20};

std::string docx_body(const std::string& paragraphs) {
  return "<w:document xmlns:w=\"urn:w\"><w:body>" + paragraphs + "</w:body></w:document>";
}
// An empty style adds no pPr, so the paragraph has no pStyle and its kind rests on
// looks_like_heading alone.
std::string para(const std::string& runs, const std::string& style = "") {
  std::string ppr =
      style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + ppr + runs + "</w:p>";
}
std::string run(const std::string& t) { return "<w:r><w:t>" + t + "</w:t></w:r>"; }
// `inner` inside `depth` elements opened by `open` and closed by `close`.
std::string nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Expects sorted member order (document, footer1, header1), with styles.xml and media skipped and
// runs joined without a space. Headings come from the style (long_text) or from the text
// ("Introduction" despite Normal). The whitespace-only paragraph is dropped, so ordinals stop at
// 4.
TEST(Docx, MembersRunsStylesAndLabels) {
  TempDir dir;
  const std::string long_text =
      "This heading is styled and long enough to be an ordinary paragraph otherwise, really.";
  auto path = dir.zip(
      "r.docx",
      {{"word/header1.xml", docx_body(para(run("Head")))},
       {"word/document.xml",
        docx_body(para(run("Hello ") + run("world")) + para(run(long_text), "Heading1") +
                  para(run("Introduction"), "Normal") + para(run("A sentence ends here.")) +
                  para(run("  ")))},
       {"word/footer1.xml", docx_body(para(run("Foot.")))},
       {"word/styles.xml", docx_body(para(run("not read")))},
       {"word/media/x.xml", docx_body(para(run("not read")))}});
  auto doc = extract_docx(path, kLimits);
  ASSERT_TRUE(doc) << doc.error().long_form();
  EXPECT_EQ(doc->title, "r");
  std::vector<std::tuple<BlockKind, std::string, std::string, uint64_t>> got;
  for (const DocumentBlock& b : doc->blocks) {
    // docx labels never carry a block number, so each label equals its location's source.
    ASSERT_EQ(b.label, b.location->source);
    got.emplace_back(b.kind, b.content, *b.label, *b.location->ordinal);
  }
  using T = std::tuple<BlockKind, std::string, std::string, uint64_t>;
  EXPECT_EQ(got, (std::vector<T>{
                     {BlockKind::Heading, "Helloworld", "word/document.xml", 1},
                     {BlockKind::Heading, long_text, "word/document.xml", 2},
                     {BlockKind::Heading, "Introduction", "word/document.xml", 3},
                     {BlockKind::Paragraph, "A sentence ends here.", "word/document.xml", 4},
                     {BlockKind::Paragraph, "Foot.", "word/footer1.xml", 1},
                     {BlockKind::Heading, "Head", "word/header1.xml", 1},
                 }));
}

TEST(Docx, FailuresOfTheRoute) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir.zip("none.docx", {{"word/styles.xml", docx_body(para(run("x")))}}),
       "no extractable text found in " + (dir.path() / "none.docx").string()},
      {dir.zip("bad.docx", {{"word/document.xml", "<w:document>"}}), "failed to parse docx xml"},
      {dir.write("report.docx", "not a zip at all"),
       "failed to read zip container " + (dir.path() / "report.docx").string()},
      {dir.path() / "missing.docx",
       "failed to open zip container " + (dir.path() / "missing.docx").string()},
      {dir.zip("bomb.docx", {{"word/document.xml", std::string(3 << 20, ' ')}}),
       "failed to read zip entry: word/document.xml"},
  };
  for (const Case& c : cases) {
    auto r = extract_docx(c.path, kLimits);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Run again because the loop checks only the top message.
  auto bomb = extract_docx(dir.path() / "bomb.docx", kLimits);
  ASSERT_NE(bomb.error().cause(), nullptr);
  EXPECT_EQ(bomb.error().cause()->message(), "uncompressed size exceeds 1048576 bytes");
}

TEST(ZipLimits, OneDocumentsMembersShareFourTimesTheLimit) {
  TempDir dir;
  const std::string sheet_row = "<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>";
  std::vector<std::pair<std::string, std::string>> members;
  // Five members of 0.9 MiB each: every one within the member limit, together over 4 MiB.
  for (int i = 1; i <= 5; ++i) {
    members.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml",
                         "<worksheet><sheetData>" + sheet_row + "</sheetData>" +
                             std::string(900 << 10, ' ') + "</worksheet>");
  }
  auto r = extract_xlsx(dir.zip("many.xlsx", members), kLimits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read zip entry: xl/worksheets/sheet5.xml");
  EXPECT_EQ(r.error().cause()->message(), "uncompressed size exceeds 4194304 bytes");
}

TEST(Xlsx, SharedStringsCellsAndSheetOrder) {
  TempDir dir;
  // Index 0 is empty, 1 is Second, and 2 joins two runs into Splitrun; 3 and 4 bring the table to
  // five entries.
  const std::string shared =
      "<sst><si><t></t></si><si><t>Second</t></si><si><r><t>Split </t></r><r><t>run</t></r></si>"
      "<si><t>d</t></si><si><t>e</t></si></sst>";
  auto sheet = [](const std::string& rows) {
    return "<worksheet xmlns=\"urn:s\"><sheetData>" + rows + "</sheetData></worksheet>";
  };
  auto path = dir.zip(
      "b.xlsx",
      {{"xl/sharedStrings.xml", shared},
       {"xl/worksheets/sheet2.xml", sheet("<row><c><v>2</v></c></row>")},
       {"xl/worksheets/sheet1.xml",
        sheet("<row><c t=\"s\"><v>1</v></c><c><v></v></c><c t=\"s\"><v>7</v></c>"
              "<c t=\"s\"><v>+2</v></c><c t=\"b\"><v> 1 </v></c></row>"
              "<row><c><v>  </v></c></row>"
              "<row><c t=\"inlineStr\"><is><t>inline</t></is></c><c t=\"s\"><v>-1</v></c></row>")},
       {"xl/worksheets/sheet10.xml", sheet("<row><c><v>10</v></c></row>")},
       {"xl/worksheets/_rels/sheet1.xml.rels", "<r/>"}});
  auto doc = extract_xlsx(path, kLimits);
  ASSERT_TRUE(doc) << doc.error().long_form();
  ASSERT_EQ(doc->blocks.size(), 3u);
  // Row 1 gives: s 1 → Second; the empty v dropped; s 7, past the table, stays 7; +2 → Splitrun;
  // the boolean " 1 " trimmed to 1. Row 2 has only whitespace and gives no line. Row 3 gives the
  // inline text, then -1, which is no index.
  EXPECT_EQ(doc->blocks[0],
            (DocumentBlock{BlockKind::Table, "Second\t7\tSplitrun\t1\ninline\t-1",
                           "xl/worksheets/sheet1.xml",
                           BlockLocation{"xl/worksheets/sheet1.xml", std::nullopt, 1}}));
  // sheet10 sorts before sheet2, which comes last with its raw value.
  EXPECT_EQ(doc->blocks[1].label, "xl/worksheets/sheet10.xml");
  EXPECT_EQ(doc->blocks[2].content, "2");
  // Without a readable shared-string table the index text shows.
  auto raw = extract_xlsx(dir.zip("raw.xlsx", {{"xl/sharedStrings.xml", "<sst>"},
                                               {"xl/worksheets/sheet1.xml",
                                                sheet("<row><c t=\"s\"><v>1</v></c></row>")}}),
                          kLimits);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->blocks[0].content, "1");
}

// A "t" element's text is its text and CDATA merged, in runs, shared and inline strings.
TEST(TextElements, TextAndCdataMerged) {
  TempDir dir;
  // The docx run has the same text without the "!", so its expected text is shorter.
  const std::string t = "<t>Hello <![CDATA[World]]>!</t>";
  auto docx = extract_docx(dir.zip("c.docx", {{"word/document.xml",
                                               docx_body(para(run("Hello <![CDATA[World]]>")))}}),
                           kLimits);
  ASSERT_TRUE(docx) << docx.error().long_form();
  EXPECT_EQ(docx->blocks.at(0).content, "Hello World");
  auto xlsx = extract_xlsx(
      dir.zip("c.xlsx",
              {{"xl/sharedStrings.xml", "<sst><si>" + t + "</si></sst>"},
               {"xl/worksheets/sheet1.xml",
                "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c>"
                "<c t=\"inlineStr\"><is>" + t + "</is></c></row></sheetData></worksheet>"}}),
      kLimits);
  ASSERT_TRUE(xlsx) << xlsx.error().long_form();
  // Shared string 0 and the inline cell give the same merged text, joined by a tab.
  EXPECT_EQ(xlsx->blocks.at(0).content, "Hello World!\tHello World!");
}

// Nested elements of one kind each give their own text, the nested ones' included.
TEST(NestedSameKind, ParagraphsAndListItemsAtDepth) {
  TempDir dir;
  constexpr int kDepth = 1000;
  // Each w:p holds run "a" and then the next w:p, so the paragraph at depth i covers the runs of
  // all paragraphs inside it: block i has 1000 - i letters.
  const std::string nested_p = nested("<w:p>" + run("a"), "", "</w:p>", kDepth);
  auto docx = extract_docx(dir.zip("deep.docx", {{"word/document.xml", docx_body(nested_p)}}),
                           kLimits);
  ASSERT_TRUE(docx) << docx.error().long_form();
  ASSERT_EQ(docx->blocks.size(), size_t{kDepth});
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(docx->blocks[i].content, std::string(kDepth - i, 'a')) << i;
  }

  std::string items;
  // List items open one inside another, each holding its number. The outermost joins all the
  // numbers with spaces, and the innermost holds only 999.
  for (int i = 0; i < kDepth; ++i) items += "<text:list-item>" + std::to_string(i);
  for (int i = 0; i < kDepth; ++i) items += "</text:list-item>";
  auto odt = extract_odf(
      dir.zip("deep.odt", {{"content.xml", "<o:doc xmlns:o=\"u\" xmlns:text=\"t\">" + items +
                                               "</o:doc>"}}),
      kLimits);
  ASSERT_TRUE(odt) << odt.error().long_form();
  ASSERT_EQ(odt->blocks.size(), size_t{kDepth});
  EXPECT_EQ(odt->blocks[kDepth - 1].content, std::to_string(kDepth - 1));
  EXPECT_EQ(odt->blocks[kDepth - 2].content,
            std::to_string(kDepth - 2) + " " + std::to_string(kDepth - 1));
  EXPECT_TRUE(odt->blocks[0].content.starts_with("0 1 2 "));
  EXPECT_TRUE(odt->blocks[0].content.ends_with(" 998 999"));
}

TEST(NestedSameKind, SharedStringsCellsAndRows) {
  TempDir dir;
  auto sheet = [](const std::string& rows) {
    return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
  };
  constexpr int kDepth = 1000;
  struct Case {
    const char* name;
    std::string shared;
    std::string rows;
    std::string want;
  };
  const Case cases[] = {
      {"shared items nested", "<sst><si><t>a</t><si><t>b</t><si><t>c</t></si></si></si></sst>",
       "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c></row>",
       "abc\tbc\tc"},
      {"shared items deep", "<sst>" + nested("<si><t>a</t>", "", "</si>", kDepth) + "</sst>",
       "<row><c t=\"s\"><v>999</v></c><c t=\"s\"><v>997</v></c><c t=\"s\"><v>1000</v></c>"
       "</row>",
       "a\taaa\t1000"},
      {"a cell's first v is its own or a nested cell's", "",
       "<row><c><v>1</v><c><v>2</v></c></c><c><c><v>3</v></c><v>4</v></c></row>",
       "1\t2\t3\t3"},
      {"cells deep", "", "<row>" + nested("<c>", "<v>7</v>", "</c>", kDepth) + "</row>",
       nested("7\t", "", "", kDepth - 1) + "7"},
      {"inline strings nested", "",
       "<row><c t=\"inlineStr\"><is><t>x</t></is><c t=\"inlineStr\"><is><t>y</t></is></c>"
       "</c></row>",
       "xy\ty"},
      {"rows nested", "", "<row><c><v>1</v></c><row><c><v>2</v></c></row><c><v>3</v></c></row>",
       "1\t2\t3\n2"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"xl/worksheets/sheet1.xml", sheet(c.rows)}};
    // A shared table is added only when the case sets one.
    if (!c.shared.empty()) members.emplace_back("xl/sharedStrings.xml", c.shared);
    auto doc = extract_xlsx(dir.zip("n.xlsx", members), kLimits);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().long_form();
    ASSERT_EQ(doc->blocks.size(), 1u) << c.name;
    EXPECT_EQ(doc->blocks[0].content, c.want) << c.name;
  }
}

// 1,000 nested copies of 8 KiB pass the 4 MiB a document may hold, wherever they are built.
TEST(NestedSameKind, CopiesCountAgainstTheDocumentLimit) {
  TempDir dir;
  constexpr int kDepth = 1000;
  // One 8 KiB text sits at the centre of 1000 nested elements, so the member stays small. Yet
  // every element's copy adds 8,192 bytes, about 8.2 million in all, twice the 4 MiB limit.
  const std::string big(8 << 10, 'z');
  const std::string cell =
      "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>";
  struct Case {
    const char* name;
    Result<ParsedDocument, ParserError> doc;
  };
  const Case cases[] = {
      {"paragraphs",
       extract_docx(
           dir.zip("p.docx",
                   {{"word/document.xml", docx_body(nested("<w:p>", run(big), "</w:p>", kDepth))}}),
           kLimits)},
      {"shared strings",
       extract_xlsx(dir.zip("s.xlsx", {{"xl/sharedStrings.xml",
                                        "<sst>" + nested("<si>", "<t>" + big + "</t>", "</si>",
                                                         kDepth) + "</sst>"},
                                       {"xl/worksheets/sheet1.xml", cell}}),
                    kLimits)},
      {"cells",
       extract_xlsx(dir.zip("c.xlsx", {{"xl/worksheets/sheet1.xml",
                                        "<worksheet><sheetData><row>" +
                                            nested("<c>", "<v>" + big + "</v>", "</c>", kDepth) +
                                            "</row></sheetData></worksheet>"}}),
                    kLimits)},
  };
  for (const Case& c : cases) {
    // Each route fails with the same document-limit message, whether the copies are paragraphs,
    // shared items or cell values.
    ASSERT_FALSE(c.doc) << c.name;
    EXPECT_EQ(c.doc.error().message(), "extracted text exceeds 4194304 bytes") << c.name;
  }
}

TEST(Pptx, SlidesInByteOrderWithPagesAndLabels) {
  TempDir dir;
  auto slide = [](const std::string& paras) {
    return "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:cSld>" + paras + "</p:cSld></p:sld>";
  };
  // Sorted names put slide10 before slide2. slide4 has no text and gives no block, and the _rels
  // entry fails the prefix test.
  auto path = dir.zip(
      "deck.pptx",
      {{"ppt/slides/slide2.xml", slide("<a:p><a:t>Second slide.</a:t></a:p>")},
       {"ppt/slides/slide10.xml", slide("<a:p><a:t>Tenth</a:t></a:p>")},
       {"ppt/slides/slide3.xml",
        slide("<a:p><a:t>Short title</a:t></a:p><a:p/><a:p><a:t>Body text.</a:t></a:p>")},
       {"ppt/slides/slide4.xml", slide("")},
       {"ppt/slides/_rels/slide2.xml.rels", "<r/>"}});
  auto doc = extract_pptx(path, kLimits);
  ASSERT_TRUE(doc) << doc.error().long_form();
  using L = BlockLocation;
  // "Second slide." stays a Slide while "Tenth" and "Short title" are headings by
  // looks_like_heading. The empty a:p gives no block, so "Body text." is block 2. Each page is the
  // number in the member name.
  const std::vector<DocumentBlock> want = {
      {BlockKind::Heading, "Tenth", "ppt/slides/slide10.xml", L{"ppt/slides/slide10.xml", 10, 1}},
      {BlockKind::Slide, "Second slide.", "ppt/slides/slide2.xml",
       L{"ppt/slides/slide2.xml", 2, 1}},
      {BlockKind::Heading, "Short title", "ppt/slides/slide3.xml",
       L{"ppt/slides/slide3.xml", 3, 1}},
      {BlockKind::Slide, "Body text.", "ppt/slides/slide3.xml: block 2",
       L{"ppt/slides/slide3.xml", 3, 2}},
  };
  EXPECT_EQ(doc->blocks, want);
}

TEST(Odf, MembersInFixedOrderAndFailures) {
  TempDir dir;
  // Only meta.xml is present: styles.xml and content.xml are missing and passed over.
  auto meta_only = extract_odf(
      dir.zip("m.odt", {{"meta.xml", "<office:document-meta xmlns:office=\"u\"><m><p>Title</p><p/>"
                                     "<p>Written by someone.</p></m></office:document-meta>"}}),
      kLimits);
  ASSERT_TRUE(meta_only) << meta_only.error().long_form();
  // The test expects the short first line as a Heading and the rest as Metadata. The empty <p/>
  // gives no block.
  const std::vector<DocumentBlock> want = {
      {BlockKind::Heading, "Title", "meta.xml", BlockLocation{"meta.xml", std::nullopt, 1}},
      {BlockKind::Metadata, "Written by someone.", "meta.xml: block 2",
       BlockLocation{"meta.xml", std::nullopt, 2}}};
  EXPECT_EQ(meta_only->blocks, want);

  auto content = extract_odf(
      dir.zip("c.odt",
              {{"content.xml",
                "<o:doc xmlns:o=\"u\" xmlns:text=\"t\"><text:h>Head</text:h>"
                "<text:list><text:list-item><text:p>Item.</text:p></text:list-item></text:list>"
                "</o:doc>"}}),
      kLimits);
  ASSERT_TRUE(content);
  // The heading comes first, then the list-item and its inner p with the same text.
  ASSERT_EQ(content->blocks.size(), 3u);
  EXPECT_EQ(content->blocks[0].kind, BlockKind::Heading);
  EXPECT_EQ(content->blocks[1].content, "Item.");
  EXPECT_EQ(content->blocks[2].content, "Item.");
  EXPECT_EQ(content->blocks[2].label, "content.xml: block 3");

  // meta.xml reads fine, but an unparsable content.xml fails the whole file.
  auto bad = extract_odf(dir.zip("b.odt", {{"meta.xml", "<m><p>Fine</p></m>"},
                                           {"content.xml", "<o:doc>"}}),
                         kLimits);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse odf content xml");
}

TEST(Epub, ChaptersInByteOrderWithMarkersAndFallback) {
  TempDir dir;
  // Sorted order is ch1.XHTML, ch2.xhtml, ch3.htm, empty.html. The empty chapter adds no marker,
  // and the CSS is skipped.
  auto path = dir.zip(
      "book.epub",
      {{"OEBPS/ch2.xhtml", "<html><body><h1>Two</h1><p>Second chapter.</p></body></html>"},
       {"OEBPS/ch1.XHTML", "<html><body><p>First chapter.</p></body></html>"},
       {"OEBPS/empty.html", "<html><body><div/></body></html>"},
       {"OEBPS/ch3.htm", "<!DOCTYPE html><html><body><h1>Three</h1><p>Typed chapter.</p></body></html>"},
       {"OEBPS/style.css", "p {}"}});
  auto doc = extract_epub(path, kLimits);
  ASSERT_TRUE(doc) << doc.error().long_form();
  using L = BlockLocation;
  const std::vector<DocumentBlock> want = {
      {BlockKind::Metadata, "source: OEBPS/ch1.XHTML", "OEBPS/ch1.XHTML",
       L{"OEBPS/ch1.XHTML", std::nullopt, std::nullopt}},
      {BlockKind::Paragraph, "First chapter.", "OEBPS/ch1.XHTML",
       L{"OEBPS/ch1.XHTML", std::nullopt, 1}},
      {BlockKind::Metadata, "source: OEBPS/ch2.xhtml", "OEBPS/ch2.xhtml",
       L{"OEBPS/ch2.xhtml", std::nullopt, std::nullopt}},
      {BlockKind::Heading, "Two", "OEBPS/ch2.xhtml", L{"OEBPS/ch2.xhtml", std::nullopt, 1}},
      {BlockKind::Paragraph, "Second chapter.", "OEBPS/ch2.xhtml",
       L{"OEBPS/ch2.xhtml", std::nullopt, 2}},
      {BlockKind::Metadata, "source: OEBPS/ch3.htm", "OEBPS/ch3.htm",
       L{"OEBPS/ch3.htm", std::nullopt, std::nullopt}},
      {BlockKind::Heading, "Three", "OEBPS/ch3.htm", L{"OEBPS/ch3.htm", std::nullopt, 1}},
      {BlockKind::Paragraph, "Typed chapter.", "OEBPS/ch3.htm", L{"OEBPS/ch3.htm", std::nullopt, 2}},
  };
  EXPECT_EQ(doc->blocks, want);
  // The title is expected to be the file name without its extension.
  EXPECT_EQ(doc->title, "book");
}

}  // namespace
}  // namespace ovrin::code
