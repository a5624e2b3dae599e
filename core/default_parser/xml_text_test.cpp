/*
 * Tests next_t_element_text on documents loaded with plain pugixml load_string, not the strict
 * reader. It checks which elements count as "t" whatever their prefix, and that whitespace-only,
 * empty and element-first contents are skipped. It also checks that texts come in document order,
 * that a walk resumes after each text, and that a walk rooted at an inner element ends at that
 * element's boundary.
 */
#include "core/default_parser/xml_text.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

namespace ovrin::code {
namespace {

// Drains the walk until it gives none, then asks once more to check that an ended walk stays
// ended.
std::vector<std::string> all_t_texts(const char* xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml)) << xml;
  XmlNodeWalk walk(doc);
  std::vector<std::string> out;
  while (auto t = next_t_element_text(walk)) out.push_back(*t);
  EXPECT_FALSE(next_t_element_text(walk).has_value());  // an ended walk stays ended
  return out;
}

TEST(NextTElementText, YieldsTrimmedTextsInDocumentOrder) {
  const char* xml =
      "<w:document xmlns:w=\"urn:w\" xmlns:a=\"urn:a\">"
      "<w:body><w:p><w:r><w:t>  Hello </w:t></w:r><w:r><w:t>   </w:t></w:r></w:p>"
      "<w:p><w:tab/><w:tbl><w:t>inner <b>bold</b></w:t></w:tbl></w:p>"
      "<t>plain</t><a:t>other namespace</a:t><text>not t</text><tx>no</tx>"
      "<w:t/><w:t><![CDATA[ cdata ]]></w:t><w:t><x/>after child</w:t>"
      "</w:body><t>last</t></w:document>";
  // Dropped from the result: "   " (trims to empty), `<w:t/>` (no child), "after child" (first
  // child is an element), and the "text" and "tx" elements (local name not "t").
  EXPECT_EQ(all_t_texts(xml), (std::vector<std::string>{"Hello", "inner", "plain",
                                                        "other namespace", "cdata", "last"}));
}

TEST(NextTElementText, WalkResumesAfterEachText) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<r><t>a</t><s><t>b</t></s><t>c</t></r>"));
  XmlNodeWalk walk(doc);
  EXPECT_EQ(next_t_element_text(walk), "a");
  EXPECT_EQ(next_t_element_text(walk), "b");
  EXPECT_EQ(next_t_element_text(walk), "c");
  EXPECT_EQ(next_t_element_text(walk), std::nullopt);
  // A walk below one element stays inside it.
  XmlNodeWalk inner(doc.child("r").child("s"));
  EXPECT_EQ(next_t_element_text(inner), "b");
  EXPECT_EQ(next_t_element_text(inner), std::nullopt);
}

}  // namespace
}  // namespace ovrin::code
