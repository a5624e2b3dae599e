#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/llm/anthropic_request.hpp"
#include "core/llm/openai_request.hpp"
#include "core/llm/request_text_test_support.hpp"
#include "core/records/wire_test_support.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

using llm_test::request_bodies;
using llm_test::without_wire_texts;
using wire_testing::conversation;
using wire_testing::golden;

// The compact text of the value the text reads as: the same text when the members are in the
// value's key order and nothing is laid out differently.
std::string canonical(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? json::to_string(*value) : std::string();
}

// `write(messages)` gives a body in the compact text of its value, and the same body again from
// the texts it kept.
template <class Write>
void expect_compact_and_kept(const char* name, const std::vector<Message>& history,
                             Write write) {
  const std::string fresh = write(without_wire_texts(history));
  EXPECT_EQ(fresh, canonical(fresh)) << name;
  EXPECT_EQ(write(history), fresh) << name;
  EXPECT_EQ(write(history), fresh) << name;  // the second time from the kept texts
}

TEST(RequestText, BodiesAreTheCompactTextOfTheirValue) {
  const std::vector<Message> history = conversation(golden("wire_conversation.json"));
  const std::vector<ToolDefinition> tools = wire_testing::sample_tools();
  struct Case {
    const char* name;
    bool with_system_and_tools;
    OpenAiRequestSettings openai;
    AnthropicRequestSettings anthropic;
  };
  const Case cases[] = {
      {"bare", false, {"m", {}, {}}, {"m", 8192, {}, {}}},
      {"every member", true,
       {"m", 0.3f, 77, true, ToolChoice::None},
       {"m", 10, 0.2f, {}, true, ToolChoice::None}},
      {"streamed; thinking forces the temperature", true,
       {"m", {}, {}, true},
       {"m", 10, 0.2f, 1024, true}},
      {"limits; thinking without a temperature", false,
       {"m", 1.5f, 1},
       {"m", 10, {}, 5, false}},
  };
  for (const Case& c : cases) {
    std::span<const ToolDefinition> t;
    std::optional<std::string_view> system;
    if (c.with_system_and_tools) {
      t = tools;
      system = "You are a coding agent.";
    }
    expect_compact_and_kept(c.name, history, [&](std::span<const Message> messages) {
      return write_openai_request_body(messages, system, t, c.openai);
    });
    expect_compact_and_kept(c.name, history, [&](std::span<const Message> messages) {
      return write_anthropic_request_body(messages, system, t, c.anthropic);
    });
  }
}

TEST(RequestText, KeptTextsAreWrittenOnceSharedByCopiesAndSent) {
  std::vector<Message> history = conversation(golden("wire_conversation.json"));
  ASSERT_GE(history.size(), 2u);
  for (const Message& m : history) {
    EXPECT_FALSE(m.wire_text(WireFormat::OpenAiChat));
    EXPECT_FALSE(m.wire_text(WireFormat::Anthropic));
  }
  const OpenAiRequestSettings settings = llm_test::bare_openai_settings();
  const std::string body = write_openai_request_body(history, {}, {}, settings);
  std::vector<const std::string*> kept;
  for (const Message& m : history) {
    kept.push_back(m.wire_text(WireFormat::OpenAiChat));
    ASSERT_TRUE(kept.back());
    EXPECT_NE(body.find(*kept.back()), std::string::npos);
    EXPECT_FALSE(m.wire_text(WireFormat::Anthropic));
  }
  (void)write_openai_request_body(history, {}, {}, settings);
  EXPECT_EQ(history[0].wire_text(WireFormat::OpenAiChat), kept[0]);  // not written again

  // Copies share the texts and compare equal whatever they keep; a moved-from message keeps none.
  Message copy = history[0];
  EXPECT_EQ(copy.wire_text(WireFormat::OpenAiChat), kept[0]);
  Message moved = std::move(copy);
  EXPECT_EQ(moved.wire_text(WireFormat::OpenAiChat), kept[0]);
  EXPECT_FALSE(copy.wire_text(WireFormat::OpenAiChat));  // NOLINT: moved-from on purpose
  moved.wire_texts.clear();
  EXPECT_FALSE(moved.wire_text(WireFormat::OpenAiChat));
  EXPECT_EQ(moved, history[0]);
  ASSERT_EQ(history[0].wire_text(WireFormat::OpenAiChat), kept[0]);  // still held there
  EXPECT_NE(body.find(*kept[0]), std::string::npos);

  // The body is made of the kept texts, whatever they hold.
  const std::string& first = history[1].wire_texts.put(WireFormat::OpenAiChat,
                                                       history[1].stamps(), "other");
  EXPECT_EQ(first, *kept[1]);  // first wins
  history[1].wire_texts.clear();
  history[1].wire_texts.put(WireFormat::OpenAiChat, history[1].stamps(), R"({"kept":true})");
  const std::string sent = write_openai_request_body(history, {}, {}, settings);
  EXPECT_NE(sent.find(R"(,{"kept":true},)"), std::string::npos) << sent;
}

TEST(RequestText, AMessageChangedAfterItsTextWasKeptIsWrittenAgain) {
  // Each change, made the way its editor would, after both bodies were written once.
  using Change = void (*)(std::vector<Message>&);
  const Change changes[] = {
      [](std::vector<Message>& h) { h[0].role = "system"; },
      [](std::vector<Message>& h) { h[1].reasoning_content.reset(); },
      [](std::vector<Message>& h) { h[1].reasoning_content = "Three tools are needed."; },
      [](std::vector<Message>& h) { h[2].content.push_back(TextBlock{"one more"}); },
      [](std::vector<Message>& h) { h[3].content = h[0].content; },
      [](std::vector<Message>& h) { h[3].content.clear(); },
      [](std::vector<Message>& h) { (void)h[1].content.take(); },
      [](std::vector<Message>& h) {
        h[2].content.edit([](std::vector<ContentBlock>& c) {
          std::get<ToolResultBlock>(c[0]).content = std::string("[pruned]");
        });
      },
      [](std::vector<Message>& h) {
        h[1].content.edit([](std::vector<ContentBlock>& c) {
          std::get<ToolUseBlock>(c[2]).input.insert("limit", 5);
        });
      },
      [](std::vector<Message>& h) { h[2] = h[4]; },
      [](std::vector<Message>& h) { h[2] = Message(h[4]); },
  };
  for (const Change change : changes) {
    std::vector<Message> history = conversation(golden("wire_conversation.json"));
    const std::vector<std::string> before = request_bodies(history);
    const std::vector<Message> earlier = history;  // shares the texts kept so far
    change(history);
    OVRIN_EXPECT_NO_STALE_WIRE_TEXT(history);
    // A copy taken before the change still sends what it holds, from the texts it shares.
    EXPECT_EQ(request_bodies(earlier), before);
  }
}

TEST(RequestText, ConcurrentWritersOfOneHistoryAllSendTheSameBodies) {
  const std::vector<Message> history = conversation(golden("wire_conversation.json"));
  const std::vector<std::string> expected = request_bodies(without_wire_texts(history));
  constexpr int kThreads = 16;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&history, &expected, &mismatches, i] {
      for (int round = 0; round < 20; ++round) {
        // Copies taken while others fill the texts, as a side question copies a history.
        const std::vector<Message> snapshot = history;
        mismatches[i] += request_bodies(round % 2 == 0 ? history : snapshot) != expected;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

}  // namespace
}  // namespace ovrin::code
