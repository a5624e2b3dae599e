// Request bodies of both wire formats for tests that check no kept message text went stale: the
// bodies of a conversation must equal those of the same messages written afresh.
// Test-only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/llm/anthropic_request.hpp"
#include "core/llm/openai_request.hpp"
#include "core/records/message.hpp"

namespace ovrin::code::llm_test {

// Copies that keep no request texts, as if read back from a session file.
inline std::vector<Message> without_wire_texts(std::span<const Message> messages) {
  std::vector<Message> out(messages.begin(), messages.end());
  for (Message& m : out) m.wire_texts.clear();
  return out;
}

// Model "m" and nothing else set.
inline OpenAiRequestSettings bare_openai_settings() { return {"m", {}, {}}; }

// The chat-completions and messages bodies, in that order, with fixed settings.
inline std::vector<std::string> request_bodies(std::span<const Message> messages) {
  return {write_openai_request_body(messages, "sys", {}, bare_openai_settings()),
          write_anthropic_request_body(messages, "sys", {},
                                       AnthropicRequestSettings{"m", 8192, {}, {}})};
}

// Both bodies as they are sent now, and as the same messages written afresh give them.
#define OVRIN_EXPECT_NO_STALE_WIRE_TEXT(messages)                                          \
  EXPECT_EQ(::ovrin::code::llm_test::request_bodies(messages),                             \
            ::ovrin::code::llm_test::request_bodies(                                       \
                ::ovrin::code::llm_test::without_wire_texts(messages)))

}  // namespace ovrin::code::llm_test
