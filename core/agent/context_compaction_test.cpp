/*
 * Tests split selection, the rendering sent to the summariser, and a full compaction run against a
 * scripted model that records its requests. chat(n) builds alternating user and assistant text
 * messages "m0" through "m{n-1}", and calls(id) makes one assistant message holding a bash tool
 * call with empty input.
 */
#include "core/agent/context_compaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agent/loop_test_support.hpp"

namespace ovrin::code {
namespace {

using namespace testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;

Message said(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content.push_back(TextBlock{std::move(text)});
  return m;
}

Message calls(std::string id) { return tool_reply({use(id, "bash")}).message; }

// Even indexes are user messages and odd indexes are assistant messages, so m0 is "user" and m1 is
// "assistant".
std::vector<Message> chat(size_t n) {
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) out.push_back(said(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  return out;
}

TEST(ContextCompactionTest, SplitKeepsTwoHeadAndTwentyTailMessages) {
  // 22 messages fall below the 20 + 3 minimum, so there is no split.
  EXPECT_FALSE(compaction_split(chat(22)).has_value());
  std::optional<CompactionSplit> s = compaction_split(chat(41));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->head, 2u);
  EXPECT_EQ(s->tail, 21u);
}

TEST(ContextCompactionTest, SplitNeverSeparatesACallFromItsResult) {
  // The natural cut (41 - 20 = 21) falls on a result whose call is message 20.
  std::vector<Message> m = chat(41);
  m[20] = calls("c20");
  m[21] = Message::tool_result("c20", "ok", false);
  std::optional<CompactionSplit> s = compaction_split(m);
  ASSERT_TRUE(s);
  // Moving the cut one message earlier keeps call c20 and its result together in the kept tail.
  EXPECT_EQ(s->tail, 20u);

  // A head whose call is answered only later is summarised rather than kept.
  std::vector<Message> h = chat(41);
  h[1] = calls("c1");
  h[2] = Message::tool_result("c1", "ok", false);
  s = compaction_split(h);
  ASSERT_TRUE(s);
  // Call c1 is answered by message 2, outside the first two, so head drops to 0.
  EXPECT_EQ(s->head, 0u);
}

TEST(ContextCompactionTest, RenderingShowsCallsAndCutResults) {
  std::vector<Message> m = {said("user", "fix it"), calls("c1"),
                            Message::tool_result("c1", std::string(1000, 'x'), true)};
  const std::string text = render_for_summary(m);
  // The first 16 characters show the blank line that separates the first two messages.
  EXPECT_EQ(text.substr(0, 16), "user: fix it\n\nas");
  EXPECT_THAT(text, HasSubstr("assistant: [tool call bash {}]"));
  // The 1000-byte error result is cut to 400 bytes and marked with " ...".
  EXPECT_THAT(text, HasSubstr("user: [tool result (error): " + std::string(400, 'x') + " ...]"));
}

TEST(ContextCompactionTest, CompactionAsksForASummaryAndRebuildsTheList) {
  ScriptedLlm llm({reply(text_reply("the summary"))});
  std::vector<Message> m = chat(41);
  auto out = rt::block_on(compact_messages(m, "s", llm));
  ASSERT_TRUE(out && *out && **out);
  const std::vector<Message>& list = ***out;
  // 2 head messages, 1 summary and 20 tail messages make 23, so list[3] is the first tail message,
  // m[21].
  ASSERT_EQ(list.size(), 23u);
  EXPECT_EQ(list[2].text(), std::string(kContextSummaryPrefix) + "the summary");
  EXPECT_EQ(list[3], m[21]);
  const Request req = llm.requests().at(0);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_FALSE(req.system.has_value());
  const std::string prompt = req.messages.at(0).text();
  EXPECT_EQ(prompt.rfind("Summarise the conversation below", 0), 0u);
  // The middle [2, 21) holds m2 through m20, placed right after the prompt's "Conversation:" line.
  EXPECT_THAT(prompt, HasSubstr("Conversation:\r\nuser: m2\n\nassistant: m3"));
  EXPECT_THAT(prompt, EndsWith("assistant: m19\n\nuser: m20\r\n"));
}

TEST(ContextCompactionTest, ShortListsAndFailedSummariesLeaveTheListAlone) {
  ScriptedLlm llm({fail("down")});
  // 30 messages equals the threshold, so nothing changes and no request is made.
  auto short_list = rt::block_on(compact_messages(chat(30), "s", llm));
  ASSERT_TRUE(short_list && *short_list);
  EXPECT_FALSE(**short_list);
  EXPECT_TRUE(llm.requests().empty());
  // 31 messages pass both the threshold and the 23 minimum, so the scripted failure is consumed
  // here.
  auto failed = rt::block_on(compact_messages(chat(31), "s", llm));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message(), "Failed to generate conversation summary");
  EXPECT_EQ(failed->error().cause()->message(), "down");
}

}  // namespace
}  // namespace ovrin::code
