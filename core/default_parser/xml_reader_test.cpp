/*
 * Table-driven tests of the strict XML reader and of the text and block extraction built on it.
 * Each case pairs an input with whether parse_xml accepts it, or with the text or blocks expected
 * from it. The acceptance tests cover document type declarations, entities, namespace prefixes,
 * the depth limit and the well-formedness rules pugixml does not check on its own. Rows the reader
 * refuses must also leave markup_blocks absent. The remaining tests check block elements ending
 * lines, subtree text, block kinds and labels, dropped neighbouring duplicates, the byte budget of
 * markup_blocks_within and the time taken to resolve many namespace prefixes.
 */
#include "core/default_parser/xml_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ovrin::code {
namespace {

TEST(ParseXml, RefusesWhatTheStrictReaderRefuses) {
  struct Case {
    std::string xml;
    bool ok;
  };
  // The two nested strings sit on either side of kMaxXmlDepth: 1,025 levels of "<a>" must be
  // refused and 1,024 accepted.
  std::string deep;
  for (int i = 0; i < 1025; ++i) deep += "<a>";
  for (int i = 0; i < 1025; ++i) deep += "</a>";
  std::string at_limit;
  for (int i = 0; i < 1024; ++i) at_limit += "<a>";
  for (int i = 0; i < 1024; ++i) at_limit += "</a>";
  const Case cases[] = {
      {"<r>a &amp; b &lt; &#233; &#x41;</r>", true},
      {"<!DOCTYPE r><r/>", false},
      {"<!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>", false},
      {"<r>&nbsp;</r>", false},
      {"<r a=\"&nbsp;\"/>", false},
      {"<r>&#0;</r>", false},
      {"<r>&#xD800;</r>", false},
      {"<w:r/>", false},
      {"<r xmlns:w=\"u\"><w:p w:val=\"1\"/></r>", true},
      {"<r><p w:val=\"1\"/></r>", false},
      {"<r xml:lang=\"en\"/>", true},
      {"<r><unclosed></r>", false},
      {"", false},
      {deep, false},
      {at_limit, true},
      {"<!-- only a comment -->", false},
  };
  // The failure message shows at most 60 characters, since the deep strings run to thousands
  // (1,025 × 3 + 1,025 × 4 = 7,175 for `deep`).
  for (const Case& c : cases) EXPECT_EQ(parse_xml(c.xml).has_value(), c.ok) << c.xml.substr(0, 60);
  // Predefined entities are decoded in attributes and text, but CDATA content stays literal, so
  // the merged run of the text node and the CDATA node reads "a & b &amp;".
  auto decoded = parse_xml("<r a=\"x&quot;y\">a &amp; b<![CDATA[ &amp;]]></r>");
  ASSERT_TRUE(decoded);
  pugi::xml_node r = (*decoded)->child("r");
  EXPECT_STREQ(r.attribute("a").value(), "x\"y");
  EXPECT_EQ(xml_text_run(r.first_child()), "a & b &amp;");
}

// A prefix is in scope in the subtree of the element declaring it, however many others are: a
// document declaring tens of thousands and using the last as often reads at once.
TEST(ParseXml, PrefixesHoldInTheirSubtreeAndAreFoundAtOnce) {
  struct Case {
    std::string xml;
    bool ok;
  };
  // A prefix declared on a sibling, or inside an element that has already closed, does not cover
  // later uses. A redeclaration in a child leaves the outer declaration in force after that child
  // closes. Attribute prefixes are checked like element prefixes.
  const Case cases[] = {
      {"<r><a xmlns:p=\"u\"/><p:b/></r>", false},
      {"<r><a xmlns:p=\"u\"><p:b/></a><p:c/></r>", false},
      {"<r xmlns:p=\"u\"><a xmlns:p=\"v\"/><p:b/></r>", true},
      {"<r xmlns:p=\"u\"><a xmlns:p=\"v\"><p:b/></a><p:c p:d=\"1\"/></r>", true},
      {"<r xmlns:p=\"u\" xmlns:q=\"v\"><q:a><p:b/></q:a></r>", true},
      {"<r><a xmlns:p=\"u\"/><b p:c=\"1\"/></r>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_xml(c.xml).has_value(), c.ok) << c.xml;

  // 80,000 declarations on the root, then 80,000 elements that all use the last one. Scanning
  // every declaration on each use would mean about 80,000 × 80,000 = 6.4 billion comparisons. The
  // 30-second bound fails if lookup time grows with the number of declarations.
  constexpr int kPrefixes = 80000;
  std::string many = "<r";
  for (int i = 0; i < kPrefixes; ++i) many += " xmlns:p" + std::to_string(i) + "=\"u\"";
  many += ">";
  const std::string last = "p" + std::to_string(kPrefixes - 1);
  for (int i = 0; i < kPrefixes; ++i) many += "<" + last + ":e/>";
  many += "</r>";
  // A generous bound: looking each use up among all the prefixes took minutes here.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(parse_xml(many));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// What XML 1.0 does not call well formed and pugixml alone lets through: refused, so markup
// gives no blocks (and HTML goes to the renderer); each row's well-formed twin is read.
TEST(ParseXml, RefusesWhatWellFormednessRefuses) {
  struct Case {
    std::string xml;
    bool ok;
  };
  // Most refused rows are followed by a well-formed twin that differs only in the offending part,
  // so each rule is seen rejecting and accepting.
  const Case cases[] = {
      {"<p>x</p><p>y</p>", false},
      {"<p>x</p> <!-- c --> \n", true},
      {"text<p>x</p>", false},
      {"<p>x</p>text", false},
      {"<p>x</p><![CDATA[y]]>", false},
      {"<p a=\"1\" a=\"2\">x</p>", false},
      {"<p a=\"1\" b=\"1\">x</p>", true},
      {"<p a=\"<\">x</p>", false},
      {"<p a=\"&lt;\">x</p>", true},
      {"<p>\x01x</p>", false},
      {"<p a=\"\x1f\">x</p>", false},
      {"<p>x\xEF\xBF\xBF</p>", false},
      {"<p>x\t\r\n\xEF\xBF\xBD</p>", true},
      {"<p>&#1;x</p>", false},
      {"<p>&#x1F;x</p>", false},
      {"<p a=\"&#xFFFE;\">x</p>", false},
      {"<p>&#9;&#xA;&#xD;&#x10FFFF;x</p>", true},
      {"<p>x]]>y</p>", false},
      {"<p>x]]&gt;y<![CDATA[]]]]><![CDATA[>]]></p>", true},
      {"<?xml version=\"1.0\"?><p>x</p>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><p>x</p>", true},
      {" <?xml version=\"1.0\"?><p>x</p>", false},
      {"<!-- c --><?xml version=\"1.0\"?><p>x</p>", false},
      {"<p>x</p><?xml version=\"1.0\"?>", false},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><p>x</p>", false},
      // Comments: no "--" inside, none ending in "-".
      {"<p>x<!-- a -- b --></p>", false},
      {"<p>x<!-- a ---></p>", false},
      {"<!-- a -- b --><p>x</p>", false},
      {"<p>x<!-- a - b --><!----></p>", true},
      {"<p>x<![CDATA[<!-- a -- b -->]]></p>", true},
      // The declaration: version 1.x first, then an encoding name, then yes or no.
      {"<?xml version=\"2.0\"?><p>x</p>", false},
      {"<?xml version=\"abc\"?><p>x</p>", false},
      {"<?xml version=\"1.\"?><p>x</p>", false},
      {"<?xml?><p>x</p>", false},
      {"<?xml encoding=\"UTF-8\"?><p>x</p>", false},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><p>x</p>", false},
      {"<?xml encoding=\"UTF-8\" version=\"1.0\"?><p>x</p>", false},
      {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><p>x</p>", false},
      {"<?xml version=\"1.0\" encoding=\"8bit\"?><p>x</p>", false},
      {"<?xml version=\"1.0\" other=\"1\"?><p>x</p>", false},
      {"<?xml version=\"1.0\" version=\"1.0\"?><p>x</p>", false},
      {"<?xml version='1.1' encoding='utf-8' standalone='no'?><p>x</p>", true},
      {"<?xml version=\"1.0\" standalone=\"yes\"?><p>x</p>", true},
  };
  // Every accepted row holds a p element with the text "x", which yields a paragraph block. So
  // markup_blocks in HTML mode must be present exactly when parse_xml accepts.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_xml(c.xml).has_value(), c.ok) << c.xml;
    EXPECT_EQ(markup_blocks(c.xml, true).has_value(), c.ok) << c.xml;
  }
}

TEST(XmlToText, SpacesPiecesAndEndsLinesAtBlockElements) {
  struct Case {
    const char* xml;
    const char* text;
  };
  // In the second row the div and the br each end a line, so "a b c" is followed by an empty line
  // before "d". Pieces inside one block are joined by single spaces.
  const Case cases[] = {
      {"<doc><p>Hello <b>world</b></p><p>Next</p></doc>", "Hello world\nNext"},
      {"<doc><div>a<span>b</span>c</div><br/>d</doc>", "a b c\n\nd"},
      {"<w xmlns:a=\"u\"><a:t>x</a:t><a:t>y</a:t></w>", "x y"},
      {"<r><![CDATA[one]]> two<!-- gone --></r>", "one two"},
      {"<sheetData><row>1</row><row>2</row></sheetData>", "1\n2"},
  };
  for (const Case& c : cases) EXPECT_EQ(*xml_to_text(c.xml), c.text) << c.xml;
  // A document type declaration is refused by the reader, so xml_to_text reports the generic
  // message and keeps the reader's error as its cause.
  auto bad = xml_to_text("<!DOCTYPE html><html/>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse XML");
  EXPECT_NE(bad.error().cause(), nullptr);
}

TEST(ElementText, GathersTheWholeSubtree) {
  // " Title " is trimmed, the nested i contributes "two", and the newline between the p elements
  // trims to nothing, so it adds no extra space.
  auto doc = parse_xml("<s><h1> Title </h1><p>one <i>two</i></p>\n<p>three</p></s>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(element_text((*doc)->child("s")), "Title one two three");
}

TEST(MarkupBlocks, KindsLabelsAndNeighbourDuplicates) {
  using B = DocumentBlock;
  struct Case {
    const char* markup;
    bool html;
    std::optional<std::vector<DocumentBlock>> blocks;
  };
  // Rows: the li around a p gives only the paragraph. Two "Same" paragraphs separated by an empty
  // div count as neighbours, because the div gives no block. A section yields its own block ahead
  // of its paragraphs. A meta is labelled by its name, else by its property, and in these rows
  // gives a block only in HTML mode; the childless meta gives no block. Input without a block kind
  // is absent.
  const std::vector<Case> cases = {
      {"<html><body><h2>Intro</h2><p>Text <b>bold</b></p><pre>x = 1</pre></body></html>",
       true,
       std::vector<B>{{BlockKind::Heading, "Intro", {}, {}},
                      {BlockKind::Paragraph, "Text bold", {}, {}},
                      {BlockKind::Code, "x = 1", {}, {}}}},
      {"<ul><li><p>Only</p></li></ul>", true, std::vector<B>{{BlockKind::Paragraph, "Only", {}, {}}}},
      {"<d><p>Same</p><div/><p>Same</p></d>", false,
       std::vector<B>{{BlockKind::Paragraph, "Same", {}, {}}}},
      {"<section><p>a</p><p>b</p></section>", false,
       std::vector<B>{{BlockKind::Section, "a b", {}, {}},
                      {BlockKind::Paragraph, "a", {}, {}},
                      {BlockKind::Paragraph, "b", {}, {}}}},
      {"<h><meta name=\"n\" property=\"p\">desc</meta><meta property=\"og\">x</meta>"
       "<meta/><table><tr><td>1</td></tr></table></h>",
       true,
       std::vector<B>{{BlockKind::Metadata, "desc", "n", {}},
                      {BlockKind::Metadata, "x", "og", {}},
                      {BlockKind::Table, "1", {}, {}}}},
      {"<h><meta name=\"n\">desc</meta></h>", false, std::nullopt},
      {"<html><body><p>unclosed</body></html>", true, std::nullopt},
      {"<!DOCTYPE html><html><p>x</p></html>", true, std::nullopt},
      {"<r><span>nothing here</span></r>", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(markup_blocks(c.markup, c.html), c.blocks) << c.markup;
  // Nested sections of one text give one block, but each content built counts.
  std::string nested;
  // 1,000 nested sections around "x" collapse to one block, yet each section builds its 1-byte
  // content. That is 1,000 bytes in all, so a limit of 999 fails and 1,000 passes.
  for (int i = 0; i < 1000; ++i) nested += "<section>";
  nested += "x";
  for (int i = 0; i < 1000; ++i) nested += "</section>";
  EXPECT_EQ(markup_blocks(nested, false),
            (std::vector<DocumentBlock>{{BlockKind::Section, "x", {}, {}}}));
  EXPECT_FALSE(markup_blocks_within(nested, false, 999));
  EXPECT_TRUE(markup_blocks_within(nested, false, 1000));
  // The two 5-byte paragraphs total 10 bytes, which passes the limit of 8 once the second is
  // built.
  auto over = markup_blocks_within("<r><p>12345</p><p>67890</p></r>", false, 8);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "extracted text exceeds 8 bytes");
}

}  // namespace
}  // namespace ovrin::code
