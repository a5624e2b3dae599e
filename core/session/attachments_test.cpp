/*
 * Table tests for attachment conversion, for the run message list, and for recovering a run's
 * prompt. Each table case runs under SCOPED_TRACE, so a failure names its case.
 */
#include "core/session/attachments.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace ovrin::code {
namespace {

using F = HostField;
using K = AttachmentError::Kind;

// An empty `error` means every entry should convert. The cases cover each field being absent or of
// the wrong type, and the order in which the fields are checked.
TEST(AttachmentsFromEntries, FirstBadFieldStopsWithItsError) {
  struct Case {
    const char* name;
    std::vector<AttachmentEntry> entries;
    std::optional<AttachmentError> error;  // none: every entry converts
  };
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"good", {{F::bytes("\x89PNG"), F::text("image/png")}}, std::nullopt},
      {"missing data",
       {{F::absent(), F::text("image/png")}},
       AttachmentError{K::MissingField, 0, "Attachment missing 'data' field"}},
      {"missing media type",
       {{F::bytes("x"), F::absent()}},
       AttachmentError{K::MissingField, 0, "Attachment missing 'media_type' field"}},
      {"data is read before media type",
       {{F::absent(), F::absent()}},
       AttachmentError{K::MissingField, 0, "Attachment missing 'data' field"}},
      {"text as data",
       {{F::text("aGVsbG8="), F::text("image/png")}},
       AttachmentError{K::WrongType, 0, "Attachment 'data' must be bytes, not str"}},
      {"number as media type",
       {{F::bytes("x"), F::other("int")}},
       AttachmentError{K::WrongType, 0, "Attachment 'media_type' must be str, not int"}},
      {"bytes as media type",
       {{F::bytes("x"), F::bytes("image/png")}},
       AttachmentError{K::WrongType, 0, "Attachment 'media_type' must be str, not bytes"}},
      {"index of the first bad entry",
       {{F::bytes("a"), F::text("image/gif")},
        {F::bytes("b"), F::absent()},
        {F::absent(), F::absent()}},
       AttachmentError{K::MissingField, 1, "Attachment missing 'media_type' field"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = attachments_from_entries(c.entries);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // On success there is one attachment per entry, each carrying its bytes and media type
    // unchanged.
    ASSERT_EQ(got->size(), c.entries.size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].data, c.entries[i].data.value);
      EXPECT_EQ((*got)[i].media_type, c.entries[i].media_type.value);
    }
  }
}

TEST(AttachmentRunMessages, ImagesInOrderThenTheText) {
  struct Case {
    std::string bytes;
    std::string media_type;
    std::string base64;
  };
  // Padding of two, one and no "=", both alphabet ends ("+" and "/"), and a media type that is
  // no image type going through unchecked.
  const Case cases[] = {
      {"\xfb\xff", "image/png", "+/8="},
      {"\xfb\xef\xbe\x41", "image/jpeg", "++++QQ=="},
      {"abc", "text/plain", "YWJj"},
      {std::string("\0\0\0", 3), "", "AAAA"},
  };
  // All four cases go into one message, so the test also checks that the images keep their input
  // order.
  std::vector<Attachment> attachments;
  for (const Case& c : cases) attachments.push_back({c.bytes, c.media_type});
  std::vector<Message> history = {Message::user("earlier")};

  // got[0] must equal the untouched `history` entry; the new user message comes second.
  std::vector<Message> got = attachment_run_messages(history, "/look at these", attachments);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], history[0]);
  const Message& m = got[1];
  EXPECT_EQ(m.role, "user");
  EXPECT_FALSE(m.reasoning_content);
  // One image block per attachment, plus exactly one text block that comes last.
  ASSERT_EQ(m.content.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto* image = std::get_if<ImageBlock>(&m.content[i]);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->source.type, "base64");
    EXPECT_EQ(image->source.media_type, cases[i].media_type);
    EXPECT_EQ(image->source.data, cases[i].base64);
  }
  const auto* text = std::get_if<TextBlock>(&m.content.back());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "/look at these");
}

// Even with no images and an empty prompt, the user message holds one empty text block.
TEST(AttachmentRunMessages, EmptyPromptAndNoImagesStillGiveTheTextBlock) {
  std::vector<Message> got = attachment_run_messages({}, "", {});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].content.size(), 1u);
  const auto* text = std::get_if<TextBlock>(&got[0].content[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "");
}

TEST(RunPromptOf, LastUserMessageText) {
  Message assistant{"assistant", {TextBlock{"answer"}}, std::nullopt};
  Message user_image{"user", {ImageBlock{{"base64", "image/png", "AAAA"}}}, std::nullopt};
  // Several text blocks are concatenated with no separator, so "a" and "b" give "ab".
  Message user_parts{
      "user", {TextBlock{"a"}, ImageBlock{{"base64", "x", "y"}}, TextBlock{"b"}}, std::nullopt};
  // The capitalized role is not matched, so the earlier "real" message is reported.
  Message shouting{"User", {TextBlock{"not this"}}, std::nullopt};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string expected;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"no user message", {assistant}, ""},
      {"last user wins over later assistant",
       {Message::user("first"), Message::user("second"), assistant},
       "second"},
      {"text blocks joined", {user_parts}, "ab"},
      {"last user without text block", {Message::user("earlier"), user_image}, ""},
      {"role compared exactly", {Message::user("real"), shouting}, "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_prompt_of(c.messages), c.expected);
  }
}

}  // namespace
}  // namespace ovrin::code
