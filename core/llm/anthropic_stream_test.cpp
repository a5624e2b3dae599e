/*
 * Tests the streaming processor by feeding it event-stream fixtures and comparing the events it
 * emits, ending with a Done that carries the whole reply. The run helper cuts the bytes at the
 * given offsets and feeds every piece at one time, so first-token and duration are both 12 ms
 * unless a test feeds the pieces itself. The helpers build the expected text, tool-start, input
 * and Done events, and the content blocks that Done must carry. Further cases cover noise,
 * framing, streams cut short, open tool calls, invalid bytes, missing identity fields and the byte
 * limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "core/llm/llm_test_support.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using std::chrono::milliseconds;
using TimePoint = AnthropicStreamProcessor::TimePoint;

const TimePoint kStart{};
// With every piece fed at kLater, both first_token_ms and duration_ms come out as 12, which
// matches meta's default.
const TimePoint kLater = kStart + milliseconds(12);
constexpr const char* kUrl = "https://example.test/v1/messages";

std::string read_fixture(const std::string& name) {
  // A missing variable fails the test but still falls back to the current directory, so the read
  // below reports the file as well.
  const char* dir = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(dir, nullptr);
  std::ifstream in(std::string(dir ? dir : ".") + "/llm/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

AnthropicStreamProcessor processor() {
  // No limit is passed, so the constructor's default byte limit applies.
  return AnthropicStreamProcessor("anthropic", "claude-test", kUrl, kStart);
}

// Feeds `bytes` in pieces cut at `cuts` (ascending offsets), all at time `now`.
std::vector<StreamEvent> run(std::string_view bytes, const std::vector<size_t>& cuts = {},
                             TimePoint now = kLater) {
  AnthropicStreamProcessor p = processor();
  std::vector<StreamEvent> out;
  size_t from = 0;
  // Cuts must ascend; each piece runs from the previous cut up to this one, and the last piece
  // takes the rest.
  for (size_t cut : cuts) {
    p.feed(bytes.substr(from, cut - from), now, out);
    from = cut;
  }
  p.feed(bytes.substr(from), now, out);
  return out;
}

LlmResponseMeta meta(uint64_t first_token_ms, uint64_t duration_ms) {
  LlmResponseMeta m;
  m.provider = "anthropic";
  m.request_model = "claude-test";
  m.request_url = kUrl;
  m.response_id = "msg_01";
  m.response_model = "claude-test";
  m.response_object = "message";
  m.first_token_ms = first_token_ms;
  m.duration_ms = duration_ms;
  return m;
}

TokenUsage usage(uint64_t prompt, uint64_t completion) {
  TokenUsage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  // Every expected usage below has cache read 3 and cache write 4.
  u.cache_read_tokens = 3;
  u.cache_write_tokens = 4;
  return u;
}

StreamEvent done(std::vector<ContentBlock> blocks, TokenUsage u,
                 std::optional<std::string> stop_reason, LlmResponseMeta m = meta(12, 12)) {
  LlmResponse r;
  r.message.role = "assistant";
  r.message.content = std::move(blocks);
  r.usage = u;
  r.stop_reason = std::move(stop_reason);
  r.meta = std::move(m);
  return StreamDone{std::move(r)};
}

StreamEvent text(std::string t) { return StreamTextDelta{std::move(t)}; }
StreamEvent start(std::string id, std::string name) {
  return StreamToolUseStart{std::move(id), std::move(name)};
}
StreamEvent input(std::string fragment) { return StreamToolUseInputDelta{std::move(fragment)}; }
ContentBlock text_block(std::string t) { return ContentBlock(TextBlock{std::move(t)}); }
ContentBlock tool_block(std::string id, std::string name, Value input) {
  return ContentBlock(ToolUseBlock{std::move(id), std::move(name), std::move(input)});
}

TEST(AnthropicStreamTest, TextDeltasThenDoneWithTheWholeReply) {
  std::vector<StreamEvent> expected = {
      text("Hel"), text("lo — ü"),
      done({text_block("Hello — ü")}, usage(25, 7), "end_turn")};
  EXPECT_EQ(run(read_fixture("anthropic_text.sse")), expected);
}

// Whatever the chunking, a stream yields the same items: a split inside a character, a line
// ending, "\n\n" or a payload changes nothing.
TEST(AnthropicStreamTest, AnySplitOfTheBytesGivesTheSameItems) {
  for (const char* name :
       {"anthropic_text.sse", "anthropic_tool.sse", "anthropic_thinking.sse",
        "anthropic_noise.sse", "anthropic_crlf_lines.sse", "anthropic_open_tool.sse"}) {
    std::string bytes = read_fixture(name);
    std::vector<StreamEvent> whole = run(bytes);
    ASSERT_FALSE(whole.empty()) << name;
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      ASSERT_EQ(run(bytes, {cut}), whole) << name << " cut at " << cut;
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(run(bytes, every), whole) << name << " byte by byte";
  }
}

TEST(AnthropicStreamTest, ToolCallsFromDeltasFromInitialInputAndBroken) {
  std::vector<StreamEvent> items = run(read_fixture("anthropic_tool.sse"));
  // Twelve deltas followed by the Done.
  ASSERT_EQ(items.size(), 13u);
  std::vector<StreamEvent> deltas(items.begin(), items.end() - 1);
  std::vector<StreamEvent> expected_deltas = {
      text("Let me look."),
      start("toolu_1", "read_file"),
      input(""),
      input(R"({"path":)"),
      input(R"( "a.txt"})"),
      start("toolu_2", "list"),
      input(R"({"depth":2,"dir":"/"})"),  // a non-empty initial input, as compact JSON
      start("toolu_3", "noop"),
      start("toolu_4", "broken"),
      input(R"({"a": tru)"),
      text("Done"),
      text("."),
  };
  EXPECT_EQ(deltas, expected_deltas);

  const auto* d = std::get_if<StreamDone>(&items.back());
  ASSERT_NE(d, nullptr);
  const std::vector<ContentBlock>& blocks = d->response.message.content;
  // Six blocks: text, four tool calls and the final text, whose two deltas merge into "Done.".
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0], text_block("Let me look."));
  EXPECT_EQ(blocks[1], tool_block("toolu_1", "read_file", Value::object({{"path", "a.txt"}})));
  EXPECT_EQ(blocks[2], tool_block("toolu_2", "list", Value::object({{"depth", 2}, {"dir", "/"}})));
  // A tool with no initial input and no deltas gets an empty object.
  EXPECT_EQ(blocks[3], tool_block("toolu_3", "noop", Value::object()));
  const auto& broken = std::get<ToolUseBlock>(blocks[4]);
  EXPECT_EQ(broken.id, "toolu_4");
  // The broken input is replaced by an object with the single "__parse_error" key.
  ASSERT_EQ(broken.input.as_object().size(), 1u);
  const std::string& why = broken.input["__parse_error"].as_string();
  EXPECT_TRUE(why.starts_with("Malformed tool arguments: ")) << why;
  EXPECT_TRUE(why.ends_with(R"(. Raw input: {"a": tru)")) << why;
  EXPECT_EQ(blocks[5], text_block("Done."));
  EXPECT_EQ(d->response.stop_reason, "tool_use");
  EXPECT_EQ(d->response.usage, usage(25, 40));
  // All four tool blocks count, the broken one included.
  EXPECT_EQ(d->response.tool_calls().size(), 4u);
}

TEST(AnthropicStreamTest, ThinkingAndSignatureDeltasBuildTheThinkingBlock) {
  // Only the text delta appears as an event; the thinking block, with its signature, and the
  // redacted block show up only among Done's blocks, in stream order.
  std::vector<StreamEvent> expected = {
      text("Answer"),
      done({ContentBlock(ThinkingBlock{"Let me think.", "c2ln"}),
            ContentBlock(RedactedThinkingBlock{"opaque"}), text_block("Answer")},
           usage(25, 12), "end_turn")};
  EXPECT_EQ(run(read_fixture("anthropic_thinking.sse")), expected);
}

// Comments, other fields, "data:" without its space, damaged, unknown or incomplete payloads
// and provider error events are skipped; two data lines of one block are two events; nothing
// follows Done, not even a second message_stop.
TEST(AnthropicStreamTest, NoiseIsSkippedAndNothingFollowsDone) {
  std::vector<StreamEvent> expected = {
      text("one "), text("two "), text("three"),
      done({text_block("one two three")}, usage(25, 3), "end_turn")};
  AnthropicStreamProcessor p = processor();
  std::vector<StreamEvent> out;
  p.feed(read_fixture("anthropic_noise.sse"), kLater, out);
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(p.finished());
  // A second message_stop after Done must add nothing.
  p.feed("data: {\"type\":\"message_stop\"}\n\n", kLater, out);
  EXPECT_EQ(out.size(), expected.size());
}

TEST(AnthropicStreamTest, OnlyLineFeedPairsSeparateEvents) {
  TokenUsage u = usage(25, 0);
  u.total_tokens = 0;  // no message_delta: the total is never computed
  std::vector<StreamEvent> expected = {text("crlf"),
                                       done({text_block("crlf")}, u, std::nullopt)};
  EXPECT_EQ(run(read_fixture("anthropic_crlf_lines.sse")), expected);
  // With no "\n\n" in the bytes no event is ever framed, so nothing comes out.
  EXPECT_TRUE(run(read_fixture("anthropic_crlf_only.sse")).empty());
}

TEST(AnthropicStreamTest, BodyWithoutMessageStopGivesNoDone) {
  AnthropicStreamProcessor p = processor();
  std::vector<StreamEvent> out;
  p.feed(read_fixture("anthropic_truncated.sse"), kLater, out);
  EXPECT_EQ(out, std::vector<StreamEvent>{text("partial")});
  // Not finished and no Done: a body that ends without message_stop has to be treated as cut off
  // by the caller.
  EXPECT_FALSE(p.finished());
}

TEST(AnthropicStreamTest, MessageStopWithAToolCallStillOpenDropsIt) {
  std::vector<StreamEvent> items = run(read_fixture("anthropic_open_tool.sse"));
  // Text, tool start, input, Done; the tool's events were emitted, but its block is missing from
  // the reply.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1], start("toolu_1", "read_file"));
  EXPECT_EQ(items[2], input(R"({"path":"x"})"));
  const auto& r = std::get<StreamDone>(items[3]).response;
  EXPECT_EQ(r.message.content, std::vector<ContentBlock>{text_block("Hi")});
  EXPECT_EQ(r.usage.prompt_tokens, 25u);
  // No message_delta came, so completion, total and the stop reason keep their start values.
  EXPECT_EQ(r.usage.completion_tokens, 0u);
  EXPECT_EQ(r.usage.total_tokens, 0u);
  EXPECT_EQ(r.stop_reason, std::nullopt);
}

TEST(AnthropicStreamTest, FirstTokenIsTheFirstContentAndDurationTheStop) {
  std::string bytes = read_fixture("anthropic_text.sse");
  size_t first_delta = bytes.find("text_delta");
  size_t stop = bytes.find("event: message_stop");
  AnthropicStreamProcessor p = processor();
  std::vector<StreamEvent> out;
  // The first piece ends just before the first text delta, so the first token is stamped at 31 ms
  // and the duration at the stop piece's 70 ms.
  p.feed(bytes.substr(0, first_delta), kStart + milliseconds(5), out);
  p.feed(bytes.substr(first_delta, stop - first_delta), kStart + milliseconds(31), out);
  p.feed(bytes.substr(stop), kStart + milliseconds(70), out);
  ASSERT_FALSE(out.empty());
  const LlmResponse& r = std::get<StreamDone>(out.back()).response;
  EXPECT_EQ(r.meta->first_token_ms, 31u);
  EXPECT_EQ(r.meta->duration_ms, 70u);
}

TEST(AnthropicStreamTest, InvalidBytesBecomeReplacementCharacters) {
  std::string bytes =
      "data: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xff\xe2\x82z\"}}\n\n";
  // The invalid bytes come out as the two replacement characters of the expected text, with "a"
  // and "z" kept.
  EXPECT_EQ(run(bytes), std::vector<StreamEvent>{text("a\uFFFD\uFFFDz")});
}

TEST(AnthropicStreamTest, MessageStartWithoutIdentityClearsTheDefaults) {
  std::string bytes =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":2,"
      "\"output_tokens\":0}}}\n\ndata: {\"type\":\"message_stop\"}\n\n";
  // The identity fields are moved from the parsed message_start, so fields it lacks become empty
  // rather than keeping their earlier values.
  std::vector<StreamEvent> out = run(bytes);
  ASSERT_EQ(out.size(), 1u);
  const LlmResponse& r = std::get<StreamDone>(out[0]).response;
  EXPECT_EQ(r.meta->response_object, std::nullopt);
  EXPECT_EQ(r.meta->response_id, std::nullopt);
  // No content arrived, so no first token was stamped.
  EXPECT_EQ(r.meta->first_token_ms, std::nullopt);
  EXPECT_TRUE(r.message.content.empty());

  // Without any message_start the object keeps its start value.
  out = run("data: {\"type\":\"message_stop\"}\n\n");
  EXPECT_EQ(std::get<StreamDone>(out.at(0)).response.meta->response_object, "message");
}

// What the processor keeps is bounded: an event or a reply beyond the limit ends the stream as
// a read error does, with no Done.
TEST(AnthropicStreamTest, OversizedEventOrReplyEndsTheStream) {
  // A 10-character text delta; 40 of them put 400 bytes of pending text past the 256-byte limit.
  const std::string delta =
      "data: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"0123456789\"}}\n\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool some_text;  // deltas before the limit was reached
    std::string error;
  };
  // A 306-byte event with no terminator trips the reader's own limit, while the many deltas trip
  // the processor's reply limit.
  const Case cases[] = {
      {"one event", "data: " + std::string(300, 'x'), false,
       "Stream error: invalid response: event stream event larger than 256 bytes"},
      {"many deltas", [&] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += delta;
         return s;
       }(),
       true, "Stream error: invalid response: reply larger than 256 bytes"},
  };
  for (const Case& c : cases) {
    // Captures the processor's log target at trace level so that the stream error line can be
    // checked.
    log::CaptureSink logs("ovrin_code_core::llm::anthropic=trace");
    AnthropicStreamProcessor p("anthropic", "claude-test", kUrl, kStart, 256);
    std::vector<StreamEvent> out;
    // Fed seven bytes at a time, so the limit is crossed in the middle of the stream.
    for (size_t i = 0; i < c.bytes.size(); i += 7) p.feed(c.bytes.substr(i, 7), kLater, out);
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(p.finished());
    // The limit is checked after each feed, so kept bytes may exceed it by up to one 7-byte piece.
    EXPECT_LE(p.kept_bytes(), 256u + 7u);
    llm_test::expect_cut_stream(out, c.some_text, logs, c.error);
    const size_t before = out.size();
    // Once ended by an error, even a valid message_stop produces nothing.
    p.feed("data: {\"type\":\"message_stop\"}\n\n", kLater, out);
    EXPECT_EQ(out.size(), before);
  }
}

}  // namespace
}  // namespace ovrin::code
