// Edits of a conversation already sent: the next request must carry the edited messages, not
// the texts kept from the earlier request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent/loop_run.hpp"
#include "core/agent/tool_output_pruning.hpp"
#include "core/llm/request_text_test_support.hpp"

namespace ovrin::code {
namespace {

TEST(HistoryEdits, PrunedOutputsAreSentPruned) {
  const std::string output(120'000, 'x');  // 30,000 tokens each: the oldest is pruned
  std::vector<Message> conv = {Message::user("go"), Message::tool_result("a", output, false),
                               Message::tool_result("b", output, false),
                               Message::tool_result("c", output, false)};
  (void)llm_test::request_bodies(conv);  // sent once: every message keeps its texts
  auto pruned = prune_tool_outputs(conv);
  ASSERT_TRUE(pruned);
  OVRIN_EXPECT_NO_STALE_WIRE_TEXT(*pruned);
  for (const std::string& body : llm_test::request_bodies(*pruned)) {
    EXPECT_NE(body.find(kPrunedOutputNotice), std::string::npos);
  }
  OVRIN_EXPECT_NO_STALE_WIRE_TEXT(conv);  // the original is left as it was
}

TEST(HistoryEdits, AnAnswerKeptAsShownIsSentAsShown) {
  Message answer;
  answer.role = "assistant";
  answer.content = {TextBlock{"the key is sk-123"}, ToolUseBlock{"t", "f", json::Value()},
                    TextBlock{" and more"}};
  std::vector<Message> conv = {Message::user("q"), answer};
  (void)llm_test::request_bodies(conv);
  loop_detail::keep_answer_as(conv, "the key is [REDACTED]");
  OVRIN_EXPECT_NO_STALE_WIRE_TEXT(conv);
  for (const std::string& body : llm_test::request_bodies(conv)) {
    EXPECT_EQ(body.find("sk-123"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace ovrin::code
