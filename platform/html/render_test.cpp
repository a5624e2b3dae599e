/*
 * Checks the HTML renderers three ways: against golden files, against small inline cases, and at
 * the parser's nesting limit. Golden and page files are read from the "html" directory under
 * OVRIN_TEST_DATA. Each small case is parsed once, then checked both as Markdown and as text at 80
 * columns. Pages the parser refuses are checked through the html_to_* wrappers, which must hand
 * back the parse error.
 */
#include "platform/html/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ovrin::html {
namespace {

// Reads a data file byte for byte. A missing variable or an unopenable file records a non-fatal
// failure and yields an empty string, so the comparison that follows fails instead of the test
// crashing.
std::string data_file(const std::string& name) {
  const char* root = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(root, nullptr) << "OVRIN_TEST_DATA is not set";
  if (root == nullptr) return {};
  std::ifstream in(std::string(root) + "/html/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// OVRIN_UPDATE_GOLDENS=1 rewrites the expected files from the current output.
std::string golden(const std::string& name, const std::string& actual) {
  // The expected file is written before it is read back, so in update mode every golden comparison
  // passes and the changes show up as diffs of the data files.
  if (std::getenv("OVRIN_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(std::string(std::getenv("OVRIN_TEST_DATA")) + "/html/" + name,
                  std::ios::binary)
        << actual;
  }
  return data_file(name);
}

// Each page has three goldens: Markdown, text at 120 columns and text at 80.
TEST(Render, Goldens) {
  for (const char* page : {"blocks", "inline", "wrap"}) {
    std::string html = data_file(std::string(page) + ".html");
    auto doc = parse(html);
    ASSERT_TRUE(doc) << page;
    std::string md = to_markdown(*doc);
    std::string wide = to_text(*doc, kWebTextWidth);
    std::string narrow = to_text(*doc, kDocumentTextWidth);
    EXPECT_EQ(md, golden(std::string(page) + ".md", md)) << page;
    EXPECT_EQ(wide, golden(std::string(page) + ".120.txt", wide)) << page;
    EXPECT_EQ(narrow, golden(std::string(page) + ".80.txt", narrow)) << page;
  }
}

TEST(Render, SmallCases) {
  struct Case {
    const char* html;
    const char* markdown;
    const char* text;
  };
  // The expected strings pin down edge cases. A code span containing a backtick gets a
  // double-backtick fence, padded with spaces when it starts with a backtick. A "|" in a table
  // cell is escaped in Markdown, and a short row is padded with an empty cell. Links and images
  // keep only their text in the plain rendering.
  const Case cases[] = {
      {"", "", ""},
      {"<script>x()</script><style>p{}</style><template>t</template>", "", ""},
      {"<p>  a \n\t b  </p>", "a b\n", "a b\n"},
      {"<b> x </b>y", "**x** y\n", "**x** y\n"},
      {"<em></em>z", "z\n", "z\n"},
      {"<code>a`b</code> <code>`x</code>", "``a`b`` `` `x ``\n", "``a`b`` `` `x ``\n"},
      {"<a href='/u'>go <i>now</i></a>", "[go *now*](/u)\n", "go *now*\n"},
      {"<a>bare</a> <a href=''>empty</a>", "bare empty\n", "bare empty\n"},
      {"<img src=i.png alt=' pic '>", "![pic](i.png)\n", "pic\n"},
      {"a<br>b<br><br>c", "a\nb\n\nc\n", "a\nb\n\nc\n"},
      {"<h3> T <br>x</h3>", "### T x\n", "T x\n"},
      {"<pre>  a\n    b\n</pre>", "```\n  a\n    b\n```\n", "  a\n    b\n"},
      {"<pre>```</pre>", "````\n```\n````\n", "```\n"},
      {"<ol start=9><li>a<li>b</ol>", "9. a\n10. b\n", "9. a\n10. b\n"},
      {"<ul><li></li></ul>", "-\n", "-\n"},
      {"<dl><dt>t<dd>d</dl>", "*t*\n\n  d\n", "*t*\n\n  d\n"},
      {"<table><tr><td>a|b<td>c<tr><td>d</table>", "| a\\|b | c |\n| --- | --- |\n| d |  |\n",
       "a|b | c\nd |\n"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.html);
    ASSERT_TRUE(doc) << c.html;
    EXPECT_EQ(to_markdown(*doc), c.markdown) << c.html;
    EXPECT_EQ(to_text(*doc, 80), c.text) << c.html;
  }
}

TEST(Render, RefusedPagesGiveTheParseError) {
  std::string deep;
  // 2000 nested divs are more than the parser accepts, so both wrappers must return the parse
  // error rather than any rendering.
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  EXPECT_FALSE(html_to_markdown(deep));
  EXPECT_FALSE(html_to_text(deep, 120));
  EXPECT_EQ(*html_to_text("<p>x</p>", 120), "x\n");
}

TEST(Render, DeepestAcceptedNestingRenders) {
  std::string html;
  // kMaxNesting / 2 pairs of elements nest exactly kMaxNesting deep, the deepest the parser still
  // accepts.
  for (std::size_t i = 0; i < kMaxNesting / 2; ++i) html += "<blockquote><div>";
  html += "x";
  auto doc = parse(html);
  ASSERT_TRUE(doc);
  std::string md = to_markdown(*doc);
  // Each of the kMaxNesting / 2 quote levels accounts for two characters of the single line, and
  // "x" plus the newline account for the last two.
  EXPECT_EQ(md.size(), kMaxNesting + 2);
  EXPECT_EQ(to_text(*doc, 80).back(), '\n');
}

}  // namespace
}  // namespace ovrin::html
