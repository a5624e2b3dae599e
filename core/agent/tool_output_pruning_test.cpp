/*
 * Checks prune_tool_outputs against conversations built from tool results of known size. result_of
 * makes a result whose text is 4 bytes per requested token, so the token counts in each test are
 * exact. result_block and is_pruned read one result block of a message to tell a pruned result
 * from a kept one. The cases cover the trigger boundary, the minimum saving, which side of the
 * 40,000-token window the crossing result falls on, the log event with its counts, multi-part and
 * image-only results, and the rounding of short results.
 */
#include "core/agent/tool_output_pruning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

// A tool-result message whose text has `tokens` estimated tokens.
Message result_of(std::string id, uint64_t tokens) {
  // Writes tokens × 4 bytes of 'x'. For example, 8,000 tokens gives 32,000 bytes, which the
  // pruner's 4-bytes-per-token estimate turns back into exactly 8,000.
  return Message::tool_result(id, std::string(tokens * 4, 'x'), false);
}

const ToolResultBlock& result_block(const Message& m, std::size_t i = 0) {
  // at() throws when the message has too few blocks, and std::get throws when block i is not a
  // tool result, so a wrongly shaped message fails the test.
  return std::get<ToolResultBlock>(m.content.at(i));
}

bool is_pruned(const Message& m, std::size_t i = 0) {
  // A result counts as pruned only when it holds one text equal to the notice; a null text counts
  // as not pruned.
  const std::string* text = result_block(m, i).content.text();
  return text != nullptr && *text == kPrunedOutputNotice;
}

TEST(PruneToolOutputs, NoticeText) {
  // The em dash takes three bytes in UTF-8, which brings the notice to 60.
  EXPECT_EQ(kPrunedOutputNotice.size(), 60u);
}

TEST(PruneToolOutputs, NothingUnderOrAtTheTrigger) {
  std::vector<Message> conv = {result_of("a", 20'000), result_of("b", 20'000)};
  // 20,000 + 20,000 equals the 40,000 trigger but does not exceed it.
  EXPECT_FALSE(prune_tool_outputs(conv));
  // An older result of 1,000 tokens would free too little.
  std::vector<Message> small_saving = {result_of("a", 1'000), result_of("b", 45'000)};
  // 46,000 tokens pass the trigger and the newest 45,000 are kept, so only 1,000 could be freed,
  // below the 20,000 minimum.
  EXPECT_FALSE(prune_tool_outputs(small_saving));
}

TEST(PruneToolOutputs, KeepsTheNewestForty) {
  log::CaptureSink capture("info");
  // Layout: the user message sits at 0, then for i = 0..9 an assistant tool use sits at 2i+1 and
  // its 8,000-token result at 2i+2.
  std::vector<Message> conv = {Message::user("go")};
  for (int i = 0; i < 10; ++i) {
    Message assistant;
    assistant.role = "assistant";
    assistant.content.push_back(ToolUseBlock{"t" + std::to_string(i), "read", json::Value()});
    conv.push_back(assistant);
    conv.push_back(result_of("t" + std::to_string(i), 8'000));
  }
  auto pruned = prune_tool_outputs(conv);
  ASSERT_TRUE(pruned);
  ASSERT_EQ(pruned->size(), conv.size());
  for (std::size_t m = 0; m < conv.size(); ++m) {
    // Results sit at even indexes from 2. index maps m = 2 to call 0 and m = 20 to call 9; for
    // other m it wraps, but it is only read when tool_result holds.
    bool tool_result = m >= 2 && m % 2 == 0;
    std::size_t index = m / 2 - 1;
    // There are 80,000 tokens in all. Newest first, t9..t5 sum to exactly 40,000 and are kept, so
    // t0..t4 (index < 5) are pruned.
    if (tool_result && index < 5) {
      EXPECT_TRUE(is_pruned((*pruned)[m])) << m;
      EXPECT_EQ(result_block((*pruned)[m]).tool_use_id, result_block(conv[m]).tool_use_id);
      EXPECT_EQ(result_block((*pruned)[m]).is_error, std::optional<bool>(false));
    } else {
      // Every other message, the assistant tool uses included, must come back unchanged.
      EXPECT_EQ((*pruned)[m], conv[m]) << m;
    }
  }
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ovrin_code_core::session::compaction");
  EXPECT_EQ(events[0].message, "Tool output pruning complete");
  ASSERT_NE(events[0].field("pruned_outputs"), nullptr);
  EXPECT_EQ(*events[0].field("pruned_outputs"), log::FieldValue(uint64_t{5}));
  // tokens_saved is the pruned results' estimated tokens, 5 × 8,000, with nothing taken off for
  // the notice text.
  EXPECT_EQ(*events[0].field("tokens_saved"), log::FieldValue(uint64_t{40'000}));
}

TEST(PruneToolOutputs, TheBlockThatCrossesTheWindowIsKept) {
  // Newest first: 30,000 kept (below 40,000), then 15,000 kept (reaches 45,000), then the
  // older two are pruned.
  std::vector<Message> conv = {result_of("a", 10'000), result_of("b", 12'000),
                               result_of("c", 15'000), result_of("d", 30'000)};
  // 67,000 tokens in all; after d and c are kept, a and b free 22,000, which meets the 20,000
  // minimum.
  auto pruned = prune_tool_outputs(conv);
  ASSERT_TRUE(pruned);
  EXPECT_TRUE(is_pruned((*pruned)[0]));
  EXPECT_TRUE(is_pruned((*pruned)[1]));
  EXPECT_EQ((*pruned)[2], conv[2]);
  EXPECT_EQ((*pruned)[3], conv[3]);
}

TEST(PruneToolOutputs, MeasuresTextPartsAndSkipsTinyResults) {
  Attachment png{"\x89PNG", "image/png"};
  // Parts: two texts of 20,000 bytes joined by "\n" -> 40,001 bytes -> 10,000 tokens; images add
  // nothing.
  Message parts = Message::tool_result_with_images("p", std::string(20'000, 'a'),
                                                   std::span<const Attachment>(&png, 1), true);
  // Adds a second 20,000-byte text part after the parts the constructor made.
  parts.content.edit([](std::vector<ContentBlock>& content) {
    std::get<std::vector<ToolResultContent>>(std::get<ToolResultBlock>(content[0]).content)
        .push_back(TextBlock{std::string(20'000, 'b')});
  });

  Message image_only;
  image_only.role = "user";
  // A result made only of an image part has no text to measure, so it counts as 0 tokens and stays
  // as it is.
  image_only.content.push_back(ToolResultBlock{
      "i", ToolResultContentField::Parts{ImageBlock{image_source_of(png)}}, false});

  Message tiny = Message::tool_result("t", "abc", false);
  std::vector<Message> conv = {tiny, image_only, parts, result_of("x", 25'000),
                               result_of("y", 40'000)};
  // Counted: 10,000 + 25,000 + 40,000 = 75,000. y alone fills the window, so x and the parts
  // result are pruned, freeing 35,000.
  auto pruned = prune_tool_outputs(conv);
  ASSERT_TRUE(pruned);
  EXPECT_EQ((*pruned)[0], tiny);
  EXPECT_EQ((*pruned)[1], image_only);
  EXPECT_TRUE(is_pruned((*pruned)[2]));
  // The pruned parts result keeps its error flag true.
  EXPECT_EQ(result_block((*pruned)[2]).is_error, std::optional<bool>(true));
  EXPECT_TRUE(is_pruned((*pruned)[3]));
  EXPECT_EQ((*pruned)[4], conv[4]);
}

TEST(PruneToolOutputs, SevenBytesCountAsOneToken) {
  // 40,000 tokens plus one 7-byte result: 40,001 > 40,000 triggers, but saving 1 is too little.
  std::vector<Message> conv = {Message::tool_result("s", "1234567", false),
                               result_of("big", 40'000)};
  // 7 bytes / 4 rounds down to 1 token.
  EXPECT_FALSE(prune_tool_outputs(conv));
  // The same with a 3-byte result never reaches the trigger.
  conv[0] = Message::tool_result("s", "123", false);
  EXPECT_FALSE(prune_tool_outputs(conv));
}

}  // namespace
}  // namespace ovrin::code
