/*
 * Tests the helpers that build messages and token counts. It covers the Message builders for user
 * text, tool results with and without images and user attachments, and the standard base64
 * encoding that image_source_of applies to attachment bytes. It also checks that Message::text
 * joins only text blocks, that TokenUsage::add_counts adds the three counts and leaves the cache
 * counts alone, and that a history copied by Message::clone_slice can be edited without touching
 * the original.
 */
#include "core/records/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::code {
namespace {

using json::Value;

// Checks the size without stopping the test, then lets at(0) and std::get fail the test by
// exception: an empty message throws std::out_of_range, and a first block of another kind throws
// std::bad_variant_access.
const ToolResultBlock& only_tool_result(const Message& m) {
  EXPECT_EQ(m.content.size(), 1u);
  return std::get<ToolResultBlock>(m.content.at(0));
}

TEST(MessageBuilders, UserAndToolResult) {
  EXPECT_EQ(Message::user("hi"), (Message{"user", {TextBlock{"hi"}}, std::nullopt}));

  for (bool failed : {false, true}) {
    Message m = Message::tool_result("call_1", "out", failed);
    EXPECT_EQ(m.role, "user");
    EXPECT_FALSE(m.reasoning_content);
    const ToolResultBlock& r = only_tool_result(m);
    EXPECT_EQ(r.tool_use_id, "call_1");
    // text() gives a null pointer when the content holds parts instead of a string, so it is
    // asserted before being dereferenced.
    ASSERT_NE(r.content.text(), nullptr);
    EXPECT_EQ(*r.content.text(), "out");
    EXPECT_EQ(r.is_error, failed);
  }
}

TEST(MessageBuilders, ToolResultWithImagesPutsTheTextFirst) {
  const std::vector<Attachment> images{{"abc", "image/png"}, {"x", "image/whatever"}};
  // The text block comes first, then one base64 image per attachment in the given order: "abc"
  // becomes "YWJj" and "x" becomes "eA==". Each media type is passed through as given, even an
  // unknown one.
  Message m = Message::tool_result_with_images("c", "see", images, true);
  const ToolResultBlock& r = only_tool_result(m);
  EXPECT_EQ(r.is_error, true);
  ASSERT_NE(r.content.parts(), nullptr);
  const ToolResultContentField::Parts expected{
      TextBlock{"see"},
      ImageBlock{{"base64", "image/png", "YWJj"}},
      ImageBlock{{"base64", "image/whatever", "eA=="}},
  };
  EXPECT_EQ(*r.content.parts(), expected);
}

TEST(MessageBuilders, UserWithAttachmentsEndsWithTheText) {
  const std::vector<Attachment> two{{"ab", "image/jpeg"}, {"", "application/x-unknown"}};
  // The order is the reverse of tool_result_with_images: images come first and the text is last.
  // An attachment with no bytes gives an image whose data is empty.
  Message m = Message::user_with_attachments("look", two);
  const std::vector<ContentBlock> expected{
      ImageBlock{{"base64", "image/jpeg", "YWI="}},
      ImageBlock{{"base64", "application/x-unknown", ""}},
      TextBlock{"look"},
  };
  EXPECT_EQ(m, (Message{"user", expected, std::nullopt}));
  // The text block stays even when there is nothing else and it is empty.
  EXPECT_EQ(Message::user_with_attachments("", {}),
            (Message{"user", {TextBlock{""}}, std::nullopt}));
}

TEST(ImageSourceOf, StandardPaddedBase64) {
  struct Case {
    std::string bytes;
    std::string data;
  };
  // These cases use the standard alphabet with '+' and '/' and pad with '='. For example, four
  // zero bytes give "AAAA" for the first three and "AA==" for the last one.
  const Case cases[] = {
      {"", ""},
      {"\xff", "/w=="},
      {"ab", "YWI="},
      {"\xfb\xef\xff", "++//"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    ImageSource s = image_source_of({c.bytes, "image/png"});
    EXPECT_EQ(s, (ImageSource{"base64", "image/png", c.data})) << c.data;
  }
}

TEST(MessageText, JoinsTextBlocksOnly) {
  const ContentBlock use = ToolUseBlock{"1", "read", Value::object({{"p", 1}})};
  const ContentBlock result = ToolResultBlock{"1", std::string("ignored"), false};
  struct Case {
    std::vector<ContentBlock> blocks;
    std::string text;
  };
  // Text blocks are joined with no separator, so "a\n" and "\nb" give "a\n\nb". Thinking, tool and
  // image blocks add nothing, and the reasoning_content passed in is never part of the result.
  const Case cases[] = {
      {{TextBlock{"A"}, use, TextBlock{"B"}}, "AB"},
      {{use, result}, ""},
      {{}, ""},
      {{ThinkingBlock{"hmm", "sig"}, TextBlock{"x"}, RedactedThinkingBlock{"zz"}}, "x"},
      {{TextBlock{"a\n"}, ImageBlock{}, TextBlock{"\nb"}}, "a\n\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Message{"assistant", c.blocks, "reasoning is not text"}).text(), c.text);
  }
}

TEST(TokenUsage, AddCountsLeavesCacheCounts) {
  TokenUsage total{1, 2, 3, std::nullopt, 4};
  // Only the first three counts are added. The cache counts keep their old values, including an
  // unset cache_read, whatever the added usage carries.
  total.add_counts({10, 20, 30, 5, 6});
  EXPECT_EQ(total, (TokenUsage{11, 22, 33, std::nullopt, 4}));
  // The sums stop at the maximum: 11 + UINT64_MAX stays UINT64_MAX, and 33 + (UINT64_MAX - 33)
  // lands exactly on it.
  total.add_counts({UINT64_MAX, 0, UINT64_MAX - 33, 1, 1});
  EXPECT_EQ(total, (TokenUsage{UINT64_MAX, 22, UINT64_MAX, std::nullopt, 4}));
}

TEST(MessageCloneSlice, CopyIsIndependent) {
  std::vector<Message> history{
      Message::user("q"),
      Message{"assistant",
              {ToolUseBlock{"t", "edit", Value::object({{"lines", Value::array({1, 2})}})}},
              "why"},
      Message::tool_result_with_images("t", "ok", std::vector<Attachment>{{"i", "image/gif"}},
                                       false),
  };
  const std::vector<Message> before = history;
  // The copy is changed in every way that could leak back: an appended message, a tool input grown
  // inside its Value array, reasoning that is cleared, and image parts that are emptied. Content
  // blocks are changed only through edit().
  std::vector<Message> copy = Message::clone_slice(history);
  ASSERT_EQ(copy, history);

  copy.push_back(Message::user("more"));
  copy[1].content.edit(
      [](auto& c) { std::get<ToolUseBlock>(c[0]).input["lines"].push_back(3); });
  copy[1].reasoning_content.reset();
  copy[2].content.edit([](auto& c) {
    std::get<std::vector<ToolResultContent>>(std::get<ToolResultBlock>(c[0]).content).clear();
  });
  EXPECT_EQ(history, before);
}

}  // namespace
}  // namespace ovrin::code
