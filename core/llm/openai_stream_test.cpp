/*
 * Drives OpenAiStreamProcessor with server-sent-event bodies read from fixture files or written
 * inline, and checks the events it emits, rendered one line per event. A shared fake clock
 * supplies the times behind the response's timings, and log::CaptureSink silences or collects the
 * processor's log records so warnings and errors can be checked. Bodies are fed whole, split at
 * every offset or byte by byte, then finished; calling fail before finish stands for a read error,
 * after which no Done may appear. A size limit given to the processor bounds what it keeps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/llm/openai.hpp"
#include "core/llm/llm_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

// Reads from $OVRIN_TEST_DATA/llm, or from tests/data/llm relative to the working directory when
// the variable is unset; binary mode hands line endings to the processor unchanged. A missing file
// fails the test but still returns an empty body.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_DATA");
  std::string path = std::string(dir ? dir : "tests/data") + "/llm/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line per event, so a whole stream compares as a list.
std::string render(const StreamEvent& e) {
  // Only the three delta kinds and Done are rendered; any other alternative makes the std::get
  // below throw std::bad_variant_access.
  if (auto* t = std::get_if<StreamEvent::TextDelta>(&e)) return "text:" + t->text;
  if (auto* s = std::get_if<StreamEvent::ToolUseStart>(&e)) return "start:" + s->id + " " + s->name;
  if (auto* i = std::get_if<StreamEvent::ToolUseInputDelta>(&e)) return "input:" + i->partial_json;
  const LlmResponse& r = std::get<StreamEvent::Done>(e).response;
  // Through a Value, so object keys come in byte order.
  return "done:" + json::to_string(json::to_value(r.message)) +
         " usage=" + json::to_string(json::to_value(r.usage)) +
         " stop=" + r.stop_reason.value_or("-");
}

// Tests compare the rendered lines so that a failure prints readable text.
struct Fed {
  std::vector<StreamEvent> events;
  std::vector<std::string> lines;
};

// The start time is the fake clock's reading here, so Done's timings count from creation; the
// clock is shared so a test can advance it between feeds.
OpenAiStreamProcessor make_processor(std::shared_ptr<time::FakeClock> clock) {
  return OpenAiStreamProcessor({"openai", "gpt-test", "https://api.example/v1/chat/completions",
                                clock->now_steady(), clock});
}

// Feeds `body` in the pieces cut at `cuts` (ascending offsets), then ends it.
Fed feed_in_pieces(const std::string& body, const std::vector<size_t>& cuts, bool end = true) {
  auto clock = std::make_shared<time::FakeClock>();
  OpenAiStreamProcessor p = make_processor(clock);
  Fed run;
  size_t from = 0;
  // Each piece runs from the previous cut to this one, so cuts must ascend or cut - from
  // underflows. A cut at 0 or at the body's end yields an empty piece, which the split test
  // requires to change nothing.
  for (size_t cut : cuts) {
    p.feed(std::string_view(body).substr(from, cut - from), run.events);
    from = cut;
  }
  p.feed(std::string_view(body).substr(from), run.events);
  if (end) p.finish(run.events);
  for (const StreamEvent& e : run.events) run.lines.push_back(render(e));
  return run;
}

// A fixture file and the lines it must give; an empty list means no event at all, not even Done.
struct Case {
  const char* file;
  std::vector<std::string> expected;
};

const std::vector<Case>& cases() {
  // In openai_tool_calls the start events come as call_b then call_a while Done lists call_a
  // first; malformed arguments become an input holding __parse_error with the raw text; and
  // openai_missing_done still ends in Done after finish, with stop=length.
  static const std::
      vector<Case>
          kCases =
              {
                  {"openai_text_basic.sse",
                   {"text:Hél", "text:lo 😀",
                    R"(done:{"content":[{"text":"Héllo 😀","type":"text"}],"role":"assistant"} usage={"cache_read_tokens":8,"cache_write_tokens":null,"completion_tokens":3,"prompt_tokens":11,"total_tokens":14} stop=stop)"}},
                  {"openai_text_resend.sse",
                   {"text:Hel", "text:lo", "text: world",
                    R"(done:{"content":[{"text":"Hello world","type":"text"}],"reasoning_content":"think more","role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":1,"total_tokens":3} stop=stop)"}},
                  {"openai_tool_calls.sse",
                   {"text:Let me look.", "start:call_b ls", "input:", "start:call_a read",
                    "input:", "input:{\"path\":", "input:\"a.txt\"}", "input:{\"dir\":\".\"}",
                    R"(done:{"content":[{"text":"Let me look.","type":"text"},{"id":"call_a","input":{"path":"a.txt"},"name":"read","type":"tool_use"},{"id":"call_b","input":{"dir":"."},"name":"ls","type":"tool_use"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=tool_calls)"}},
                  {"openai_tool_malformed_args.sse",
                   {"start:call_x write", "input:{\"path\":\"a",
                    R"(done:{"content":[{"id":"call_x","input":{"__parse_error":"Malformed tool arguments: EOF while parsing a string at line 1 column 10. Raw input: {\"path\":\"a"},"name":"write","type":"tool_use"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=tool_calls)"}},
                  {"openai_message_choice.sse",
                   {"text:Done.",
                    R"(done:{"content":[{"text":"Done.","type":"text"},{"id":"t1","input":{"path":"a"},"name":"read","type":"tool_use"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=tool_calls)"}},
                  {"openai_data_after_done.sse",
                   {"text:one",
                    R"(done:{"content":[{"text":"one","type":"text"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=-)"}},
                  {"openai_missing_done.sse",
                   {"text:partial",
                    R"(done:{"content":[{"text":"partial","type":"text"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=length)"}},
                  {"openai_malformed_lines.sse",
                   {"text:ok",
                    R"(done:{"content":[{"text":"ok","type":"text"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=-)"}},
                  {"openai_crlf_lines.sse",
                   {"text:cr",
                    R"(done:{"content":[{"text":"cr","type":"text"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=-)"}},
                  {"openai_crlf_only.sse", {}},
                  {"openai_trailing_bare_chunk.sse",
                   {"text:bare",
                    R"(done:{"content":[{"text":"bare","type":"text"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0} stop=stop)"}},
                  // A whole reply also reads as a chunk whose choice carries a message.
                  {"openai_trailing_whole_reply.sse",
                   {"text:whole",
                    R"(done:{"content":[{"text":"whole","type":"text"},{"id":"t9","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"} usage={"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":6,"prompt_tokens":5,"total_tokens":11} stop=tool_calls)"}},
                  {"openai_only_garbage.sse", {}},
              };
  return kCases;
}

TEST(OpenAiStreamProcessor, FixturesGiveTheirEvents) {
  log::CaptureSink quiet;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(feed_in_pieces(fixture(c.file), {}).lines, c.expected);
  }
}

// Any split of the body, inside a character, a CR LF or an LF LF, gives the same events.
TEST(OpenAiStreamProcessor, EverySplitGivesTheSameEvents) {
  log::CaptureSink quiet;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    const std::string body = fixture(c.file);
    // Every single cut from 0 to the size, both ends included; ASSERT_EQ stops at the first cut
    // that differs instead of printing one failure per offset.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_EQ(feed_in_pieces(body, {cut}).lines, c.expected) << "cut at " << cut;
    }
    // Cuts at 1 through size-1 feed one byte per call, splitting every multi-byte character and
    // every line ending.
    std::vector<size_t> every;
    for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed_in_pieces(body, every).lines, c.expected) << "byte by byte";
  }
}

TEST(OpenAiStreamProcessor, DoneCarriesMetaAndTimings) {
  auto clock = std::make_shared<time::FakeClock>();
  OpenAiStreamProcessor p = make_processor(clock);
  std::vector<StreamEvent> out;
  // Worked timings: 40 ms pass before the reasoning chunk, 5 ms before the empty content chunk and
  // 100 ms before [DONE], so first_token_ms is 40 + 5 = 45 and duration_ms is 145. Id, model and
  // object come from the first chunk (c1, m-1) although the second names c2 and m-2.
  clock->advance(std::chrono::milliseconds(40));
  // Reasoning does not count as the first token; answer text does, even when empty.
  p.feed(
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"m-1\",\"choices\":"
      "[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n",
      out);
  clock->advance(std::chrono::milliseconds(5));
  p.feed("data: {\"id\":\"c2\",\"model\":\"m-2\",\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n",
         out);
  clock->advance(std::chrono::milliseconds(100));
  // [DONE] alone completes the response: finish is never called, yet Done is emitted and ended()
  // is true.
  p.feed("data: [DONE]\n\n", out);
  ASSERT_EQ(out.size(), 1u);  // the empty text sends nothing
  const LlmResponse& r = std::get<StreamEvent::Done>(out[0]).response;
  EXPECT_TRUE(r.message.content.empty());
  EXPECT_EQ(r.message.reasoning_content, "hm");
  ASSERT_TRUE(r.meta);
  EXPECT_EQ(
      json::to_string(json::to_value(*r.meta)),
      R"({"duration_ms":145,"first_token_ms":45,"provider":"openai","request_model":"gpt-test",)"
      R"("request_url":"https://api.example/v1/chat/completions","response_id":"c1",)"
      R"("response_model":"m-1","response_object":"chat.completion.chunk"})");
  EXPECT_TRUE(p.ended());
}

// A read error after some text must not look like a complete answer: no Done.
TEST(OpenAiStreamProcessor, ReadErrorSendsNoDone) {
  log::CaptureSink logs("ovrin_code_core::llm::openai=trace");
  auto clock = std::make_shared<time::FakeClock>();
  OpenAiStreamProcessor p = make_processor(clock);
  std::vector<StreamEvent> out;
  // Finished normally this fixture gives a Done (see the fixtures table); here fail comes first,
  // so finish must add nothing after the text already sent.
  p.feed(fixture("openai_missing_done.sse"), out);
  p.fail(http::Error{http::ErrorKind::transfer, "connection reset"});
  p.finish(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(render(out[0]), "text:partial");
  EXPECT_TRUE(p.ended());
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].message, "Stream error: transfer failed: connection reset");
}

TEST(OpenAiStreamProcessor, EndWithoutDoneLogsWhichCase) {
  {
    // Each block has its own sink, so the records of the two bodies stay apart.
    log::CaptureSink logs("ovrin_code_core::llm::openai=trace");
    feed_in_pieces(fixture("openai_missing_done.sse"), {});
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message,
              "OpenAI-compatible stream ended without [DONE]; finalizing buffered response");
    EXPECT_EQ(std::get<std::string>(*events[0].field("provider")), "openai");
    EXPECT_EQ(std::get<std::string>(*events[0].field("model")), "gpt-test");
  }
  {
    log::CaptureSink logs("ovrin_code_core::llm::openai=trace");
    feed_in_pieces(fixture("openai_only_garbage.sse"), {});
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "OpenAI-compatible stream ended without any parseable events");
    // The trailing text is what no blank line closed, cut to 400 characters.
    EXPECT_EQ(std::get<std::string>(*events[0].field("trailing")), std::string(400, 'y'));
  }
}

TEST(OpenAiStreamProcessor, InvalidBytesBecomeReplacementCharacters) {
  // The first literal is split after \xff so that b is not read as another hex digit of the
  // escape. \xff becomes U+FFFD between a and b; \xe2\x82, a three-byte sequence cut short,
  // becomes a single U+FFFD.
  Fed run = feed_in_pieces(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
      "b\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\"}}]}\n\n",
      {});
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "text:a\uFFFDb");
  EXPECT_EQ(run.lines[1], "text:\uFFFD");
}

// What the processor keeps is bounded: an event or a reply beyond the limit fails the stream as
// a read error does, with no Done.
TEST(OpenAiStreamProcessor, OversizedEventOrReplyFailsTheStream) {
  // This chunk is 56 bytes, so each event fits under the 256-byte limit, but 40 of them carry 400
  // characters of text.
  const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"0123456789\"}}]}\n\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool some_text;  // deltas before the limit was reached
    std::string error;
  };
  std::string many;
  for (int i = 0; i < 40; ++i) many += chunk;
  // The 300 x's after "data: " and the 300 bare spaces both outgrow the event limit before any
  // blank line ends them, so no delta comes out.
  const Case cases[] = {
      {"one event", "data: " + std::string(300, 'x'), false,
       "Stream error: invalid response: event stream event larger than 256 bytes"},
      {"a bare body", std::string(300, ' '), false,
       "Stream error: invalid response: event stream event larger than 256 bytes"},
      {"many deltas", many, true, "Stream error: invalid response: reply larger than 256 bytes"},
  };
  for (const Case& c : cases) {
    log::CaptureSink logs("ovrin_code_core::llm::openai=trace");
    auto clock = std::make_shared<time::FakeClock>();
    // The last setting caps what the processor keeps at 256 bytes; make_processor leaves it at its
    // default.
    OpenAiStreamProcessor p({"openai", "gpt-test", "https://api.example/v1/chat/completions",
                             clock->now_steady(), clock, 256});
    std::vector<StreamEvent> out;
    // Fed 7 bytes at a time, the limit is crossed inside a piece, so kept_bytes may pass 256 by at
    // most one piece, hence the 256 + 7 bound.
    for (size_t i = 0; i < c.bytes.size(); i += 7) p.feed(c.bytes.substr(i, 7), out);
    p.finish(out);
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(p.ended());
    EXPECT_LE(p.kept_bytes(), 256u + 7u);
    llm_test::expect_cut_stream(out, c.some_text, logs, c.error);
  }
}

}  // namespace
}  // namespace ovrin::code
