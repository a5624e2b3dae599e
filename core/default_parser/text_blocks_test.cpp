/*
 * Checks the shared text rules against fixed cases: white-space and line collapsing in
 * normalize_text, including non-ASCII spaces and stray bytes; heading detection by length, line
 * count and final punctuation; paragraph splitting in text_to_blocks; and block numbering and
 * titles in text_document.
 */
#include "core/default_parser/text_blocks.hpp"

#include <gtest/gtest.h>

namespace ovrin::code {
namespace {

TEST(NormalizeText, CollapsesSpacesAndEmptyLines) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last case keeps invalid bytes as they are, while multi-byte white space between letters
  // still becomes one space.
  const Case cases[] = {
      {"  one   two \r\n\r\n \n\t\nthree\tfour  ", "one two\n\nthree four"},
      {"a\nb", "a\nb"},
      {"\n\n  word \n\n", "word"},
      {"", ""},
      {"x\u00a0\u3000y", "x y"},
      {"a\r\n\r\n\r\nb\r\nc", "a\n\nb\nc"},
      {"x\u0085y \xff  z\xc2", "x y \xff z\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

// Plain words pass unchanged, and anything else within them is found wherever it falls.
TEST(NormalizeText, OddCharactersAtEveryOffset) {
  const std::string words = "Words of some length, long enough for several eight-byte steps.";
  EXPECT_EQ(normalize_text(words), words);
  struct Insert {
    const char* odd;
    const char* becomes;
  };
  const Insert inserts[] = {{"  ", " "},         {"\t", " "},  {"\n", "\n"}, {"\r\n", "\n"},
                            {"\u00a0", " "},     {" \u3000 ", " "}, {"\u00e9", "\u00e9"},
                            {"\x01", "\x01"}, {" \x7f", " \x7f"}};
  // Inserting at every offset inside a word places each odd character in every lane of the
  // eight-byte steps of is_plain_words, and also in its byte-wise tail.
  for (size_t k = 1; k < words.size(); ++k) {
    // Offsets beside a space are skipped, because inserted white space there would merge into a
    // longer run and change the expected output.
    if (words[k] == ' ' || words[k - 1] == ' ') continue;
    for (const Insert& in : inserts) {
      const std::string text = words.substr(0, k) + in.odd + words.substr(k);
      EXPECT_EQ(normalize_text(text), words.substr(0, k) + in.becomes + words.substr(k))
          << k << " " << in.odd;
    }
  }
  EXPECT_EQ(normalize_text(" " + words), words);
  EXPECT_EQ(normalize_text(words + "  "), words);
}

TEST(LooksLikeHeading, FollowsLengthLinesAndPunctuation) {
  struct Case {
    std::string text;
    bool heading;
  };
  // The accented cases show that characters are counted, not bytes: 80 letters plus one accented
  // character make 81 characters and fail, while 79 letters plus it make 80 and pass.
  const Case cases[] = {
      {"# " + std::string(200, 'x') + ".", true},
      {"Notes:", false},
      {"Dear reader,", true},
      {std::string(81, 'a'), false},
      {std::string(80, 'a'), true},
      {"one\ntwo\nthree", false},
      {"one\ntwo.", true},
      {"   ", false},
      {"End!", false},
      {"Intro", true},
      {std::string(80, 'a') + "\u00e9", false},
      {std::string(79, 'a') + "\u00e9", true},
      {"one\ntwo\n", true},
      {"one\n\n\n", false},
  };
  // Each of these characters takes four bytes, so 80 of them reach exactly the 320-byte bound and
  // are then counted as 80 characters; 81 reach 324 bytes and fail on length alone.
  std::string clefs;
  for (int i = 0; i < 80; ++i) clefs += "\U0001D11E";
  EXPECT_TRUE(looks_like_heading(clefs));
  EXPECT_FALSE(looks_like_heading(clefs + "\U0001D11E"));
  for (const Case& c : cases) EXPECT_EQ(looks_like_heading(c.text), c.heading) << c.text;
}

TEST(TextToBlocks, SplitsParagraphsAndMarksHeadings) {
  std::vector<DocumentBlock> blocks =
      text_to_blocks("Overview\n\n\nThe plan is  simple.\n", BlockKind::Metadata);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (DocumentBlock{BlockKind::Heading, "Overview", {}, {}}));
  EXPECT_EQ(blocks[1], (DocumentBlock{BlockKind::Metadata, "The plan is simple.", {}, {}}));
  EXPECT_TRUE(text_to_blocks(" \n\n ", BlockKind::Paragraph).empty());
}

TEST(TextDocument, NumbersBlocksWithTheStemAsSource) {
  auto doc = text_document("/d/report.pdf", "One.\n\nTwo.\n\nThree.");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->title, "report");
  ASSERT_EQ(doc->blocks.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc->blocks[i].location, (BlockLocation{"report", std::nullopt, i + 1}));
  }
  auto empty = text_document("/d/blank.rtf", " \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no extractable text found in /d/blank.rtf");
  // Without a UTF-8 stem the path is the source.
  auto bad = text_document("/d/\xff.pdf", "Text here.");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->title, std::nullopt);
  EXPECT_EQ(bad->blocks[0].location->source, "/d/\xef\xbf\xbd.pdf");
}

}  // namespace
}  // namespace ovrin::code
