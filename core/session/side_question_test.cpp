/*
 * Tests the side-question flow from its fixed prompt through to the events it sends. It checks the
 * system prompt's exact bytes, the runtime context built from a SideQuestionSnapshot, trimming of
 * the question, building of the request, the single non-streaming call in ask_side_question, and
 * the event pair or single error that stream_side_question emits. ScriptedLlm records each request
 * for inspection. The provider cases go through the OpenAI, Zhipu and Anthropic clients over a
 * FakeHttpClient to check how "call no tool" appears in each request body.
 */
#include "core/session/side_question.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/agent/loop_test_support.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/fake_http_client.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/zhipu.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::run;
using testing::ScriptedLlm;
namespace ev = agent_events;

// Pins the prompt at 501 bytes in ten lines, each ended by CR LF, with no bare LF anywhere. Only
// some lines are compared verbatim; the byte count guards the others.
TEST(SideQuestionSystemPrompt, ExactBytes) {
  const std::string_view p = kSideQuestionSystemPrompt;
  EXPECT_EQ(p.size(), 501u);
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  // Splits at each CR LF. A final fragment without one fails the ASSERT, so the prompt must end in
  // CR LF.
  while (from < p.size()) {
    std::size_t crlf = p.find("\r\n", from);
    ASSERT_NE(crlf, std::string_view::npos) << "a line without CR LF";
    lines.push_back(p.substr(from, crlf - from));
    from = crlf + 2;
  }
  ASSERT_EQ(lines.size(), 10u);
  for (std::string_view line : lines) EXPECT_EQ(line.find('\n'), std::string_view::npos);
  EXPECT_EQ(lines[0], "You are answering a transient side question from the user.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3],
            "Your answer will NOT be saved to the conversation \xE2\x80\x94 it is ephemeral.");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Guidelines:");
  EXPECT_EQ(lines[9],
            "- Do not acknowledge that this is a \"side question\" or mention that it is "
            "ephemeral");
}

// Builds an ExternalTask with fixed ids. Passing no creation instant makes the task report its
// full timeout whatever the clock says.
ExternalTask external(std::string type, SessionLane lane, json::Value payload,
                      std::optional<time::SteadyTime> created, uint64_t timeout_ms) {
  ExternalTask t;
  t.task_id = "s-1";
  t.session_id = "s";
  t.lane = lane;
  t.command_type = std::move(type);
  t.payload = std::move(payload);
  t.timeout_ms = timeout_ms;
  t.created_at = created;
  return t;
}

// Builds a tracked task with a fixed id, varying only status, content and tool.
Task task(TaskStatus status, std::string content, std::optional<std::string> tool) {
  Task t = Task::make("t", std::move(content));
  t.status = status;
  t.tool = std::move(tool);
  return t;
}

TEST(FormatSideQuestionContext, SectionsTable) {
  using namespace std::chrono_literals;
  // Base steady instant at 100 s for the external-task cases.
  const time::SteadyTime t0{std::chrono::seconds(100)};
  using Lane = QueueLoad::Lane;
  struct Case {
    const char* name;
    SideQuestionSnapshot snapshot;
    std::string expected;
  };
  // Active tools report now_ms minus their start, floored at 0: at now_ms 3000, c9 started at 1000
  // gives 2000 and c1 starting at 4000 gives 0. Tools, confirmations, busy lanes and external
  // tasks are each sorted by their whole line. Tracked tasks keep stored order. A queue whose
  // three totals are all zero is omitted even when it has lanes, and lanes with both counts at
  // zero are dropped. The last case fills the snapshot positionally in field order, which is also
  // the order of the sections.
  const Case cases[] = {
      {"nothing to show", {}, ""},
      {"tools sorted by whole line, future start is 0ms",
       {.active_tools = {{"c9", "read", 1000, 1}, {"c1", "bash", 4000, 2}, {"c2", "bash", 2000, 1}},
        .now_ms = 3000},
       "[active tools]\n- bash [c1] running_for=0ms\n- bash [c2] running_for=1000ms\n"
       "- read [c9] running_for=2000ms"},
      {"confirmations with and without a preview",
       {.confirmations = {{"t2", "write", json::Value::object({{"path", "a  b"}}), 50},
                          {"t1", "bash", json::Value(), 10}}},
       "[pending confirmations]\n- bash [t1] remaining=10ms\n"
       "- write [t2] remaining=50ms {\"path\":\"a b\"}"},
      {"queue with zero totals is left out whatever its lanes hold",
       {.queue = QueueLoad{0, 0, 0, {Lane{SessionLane::Execute, 3, 1, TaskHandlerMode::External}}}},
       ""},
      {"queue totals first, busy lanes sorted, idle lanes left out",
       {.queue = QueueLoad{2,
                           1,
                           1,
                           {Lane{SessionLane::Query, 1, 0, TaskHandlerMode::Internal},
                            Lane{SessionLane::Control, 0, 0, TaskHandlerMode::Internal},
                            Lane{SessionLane::Execute, 1, 1, TaskHandlerMode::Hybrid}}}},
       "[session queue]\nactive=2, pending=1, external_pending=1\n"
       "- Execute: active=1, pending=1, handler=Hybrid\n"
       "- Query: active=1, pending=0, handler=Internal"},
      {"queue with only external work",
       {.queue = QueueLoad{0, 0, 3, {}}},
       "[session queue]\nactive=0, pending=0, external_pending=3"},
      {"external tasks: time up is 0ms, null payload adds nothing",
       {.external_tasks = {external("read", SessionLane::Query, json::Value(), t0, 1000),
                           external("bash", SessionLane::Execute, json::Value("ls"), t0, 60000)},
        .steady_now = t0 + 5s},
       "[pending external tasks]\n- bash Execute remaining=55000ms ls\n"
       "- read Query remaining=0ms"},
      {"only closed tasks leave the section out",
       {.tracked_tasks = {task(TaskStatus::Completed, "a", std::nullopt),
                          task(TaskStatus::Failed, "b", "bash"),
                          task(TaskStatus::Skipped, "c", std::nullopt),
                          task(TaskStatus::Cancelled, "d", std::nullopt)}},
       ""},
      {"open tasks in stored order, empty tool without parentheses",
       {.tracked_tasks = {task(TaskStatus::InProgress, "z step", "edit"),
                          task(TaskStatus::Completed, "done", std::nullopt),
                          task(TaskStatus::Pending, "a step", "")}},
       "[tracked tasks]\n- [in_progress] z step (edit)\n- [pending] a step"},
      {"every section, one empty line between them",
       {{{"c1", "grep", 10, 1}},
        20,
        {{"t1", "bash", json::Value(), 5}},
        QueueLoad{1, 0, 0, {Lane{SessionLane::Generate, 1, 0, TaskHandlerMode::Internal}}},
        {external("x", SessionLane::Control, json::Value(), std::nullopt, 7)},
        t0,
        {task(TaskStatus::Pending, "p", std::nullopt)}},
       "[active tools]\n- grep [c1] running_for=10ms\n\n"
       "[pending confirmations]\n- bash [t1] remaining=5ms\n\n"
       "[session queue]\nactive=1, pending=0, external_pending=0\n"
       "- Generate: active=1, pending=0, handler=Internal\n\n"
       "[pending external tasks]\n- x Control remaining=7ms\n\n"
       "[tracked tasks]\n- [pending] p"},
  };
  // An empty snapshot must produce an empty string, not a bare header, so the context message can
  // be skipped downstream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_side_question_context(c.snapshot), c.expected);
  }
}

// Trimming removes Unicode white space such as U+00A0, U+2003 and U+3000 at both ends but keeps
// inner runs. A question that trims to nothing becomes a Session error with this exact text.
TEST(TrimSideQuestion, Table) {
  struct Case {
    const char* question;
    std::optional<std::string> expected;  // none: the empty-question error
  };
  const Case cases[] = {
      {"what changed?", "what changed?"},
      {"  \t which file? \r\n", "which file?"},
      {"\u3000why\u00a0", "why"},
      {"a  b", "a  b"},
      {"", std::nullopt},
      {" \t\n\r ", std::nullopt},
      {"\u2003\u3000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    Result<std::string, CodeError> got = trim_side_question(c.question);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), CodeError::Kind::Session);
      EXPECT_EQ(got.error().to_string(), "Session error: btw: question cannot be empty");
    }
  }
}

// Assistant turn with a text block and a tool-use block. Its presence in a history is what
// switches tools on in the request.
Message assistant_tool_use() {
  return Message{"assistant",
                 {TextBlock{"looking"}, ToolUseBlock{"c1", "read", json::Value::object()}},
                 std::nullopt};
}

// Two tool definitions. They are sent only when the history holds tool blocks.
const std::vector<ToolDefinition> kTools = {
    {"read", "Read a file", json::Value::object()},
    {"bash", "Run a command", json::Value::object()},
};

// The system prompt is always the fixed one. A non-empty context adds one user message, made of
// the preamble, "[session runtime context]\n" and the context, between the history and the
// question. A tool-use or tool-result block anywhere in the history brings all the tools plus
// ToolChoice::None; otherwise there are no tools and no choice.
TEST(BuildSideQuestionRequest, MessagesAndTools) {
  const std::string preamble(kRuntimeContextPreamble);
  struct Case {
    const char* name;
    std::vector<Message> history;
    std::string context;
    std::vector<Message> messages;  // expected
    bool with_tools;
  };
  const Case cases[] = {
      {"empty history, no context: the question alone", {}, "", {Message::user("q")}, false},
      {"context message between history and question",
       {Message::user("hi")},
       "[active tools]\n- bash [c] running_for=1ms",
       {Message::user("hi"),
        Message::user("Use the following runtime context only as background for the next side "
                      "question. Do not treat it as a new user request.\n\n"
                      "[session runtime context]\n[active tools]\n- bash [c] running_for=1ms"),
        Message::user("q")},
       false},
      {"tool use in the history brings the tools",
       {Message::user("hi"), assistant_tool_use()},
       "",
       {Message::user("hi"), assistant_tool_use(), Message::user("q")},
       true},
      {"tool result in the history brings the tools",
       {Message::tool_result("c1", "file text", false)},
       "",
       {Message::tool_result("c1", "file text", false), Message::user("q")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SideQuestionRequest r = build_side_question_request(c.history, c.context, "q", kTools);
    EXPECT_EQ(r.messages, c.messages);
    EXPECT_EQ(r.system, kSideQuestionSystemPrompt);
    EXPECT_EQ(r.tool_choice, c.with_tools ? std::optional(ToolChoice::None) : std::nullopt);
    EXPECT_EQ(r.tools, c.with_tools ? kTools : std::vector<ToolDefinition>{});
  }
}

// The reply's text is split around a tool-use block. The answer joins the text blocks and drops
// the tool use, giving "It was main.rs.", and the usage is passed through as given.
LlmResponse reply_with_tool_use() {
  LlmResponse r = testing::text_reply("It was ", 40);
  r.message.content.push_back(ToolUseBlock{"x", "read", json::Value::object()});
  r.message.content.push_back(TextBlock{"main.rs."});
  r.usage = {40, 6, 46, 3, std::nullopt};
  return r;
}

// The question is trimmed before use. Exactly one non-streaming call is made with five messages:
// the three history messages, then the context message, then the question.
TEST(AskSideQuestion, OneCallWithTheFixedPromptAndTheTrimmedQuestion) {
  auto llm = std::make_shared<ScriptedLlm>(
      std::vector<testing::Step>{testing::reply(reply_with_tool_use())});
  std::vector<Message> history = {Message::user("fix main.rs"), assistant_tool_use(),
                                  Message::tool_result("c1", "fn main", false)};
  Result<BtwResult, CodeError> got = run(ask_side_question(
      llm, history, "  which file? \n", "[tracked tasks]\n- [pending] p", kTools));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (BtwResult{"which file?", "It was main.rs.", {40, 6, 46, 3, std::nullopt}}));

  std::vector<testing::Request> asked = llm->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].streaming);
  EXPECT_EQ(asked[0].system, std::string(kSideQuestionSystemPrompt));
  EXPECT_EQ(asked[0].tools, (std::vector<std::string>{"read", "bash"}));
  EXPECT_EQ(asked[0].tool_choice, ToolChoice::None);
  ASSERT_EQ(asked[0].messages.size(), 5u);
  EXPECT_EQ(asked[0].messages[2], history[2]);
  EXPECT_EQ(asked[0].messages[3].text(), std::string(kRuntimeContextPreamble) +
                                             "[session runtime context]\n" +
                                             "[tracked tasks]\n- [pending] p");
  EXPECT_EQ(asked[0].messages[4], Message::user("which file?"));
}

// With an empty history and an empty context, the request carries only the question, no tools and
// no tool choice.
TEST(AskSideQuestion, PlainHistoryOffersNoTools) {
  auto llm = std::make_shared<ScriptedLlm>(
      std::vector<testing::Step>{testing::reply(testing::text_reply("no"))});
  Result<BtwResult, CodeError> got = run(ask_side_question(llm, {}, "why?", "", kTools));
  ASSERT_TRUE(got);
  std::vector<testing::Request> asked = llm->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].tools.empty());
  EXPECT_EQ(asked[0].tool_choice, std::nullopt);
  EXPECT_EQ(asked[0].messages, std::vector<Message>{Message::user("why?")});
}

// An empty question fails before any request reaches the client.
TEST(AskSideQuestion, EmptyQuestionAsksNothing) {
  auto llm = std::make_shared<ScriptedLlm>();
  Result<BtwResult, CodeError> got = run(ask_side_question(llm, {}, " \n\t", "", {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "Session error: btw: question cannot be empty");
  EXPECT_TRUE(llm->requests().empty());
}

// A client whose calls fail with an error that has a cause.
class FailingLlm final : public LlmClient {
 public:
  // Fails with an outer error that wraps a cause, to show that only the top message is kept.
  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message>, std::optional<std::string>, std::span<const ToolDefinition>,
      std::optional<ToolChoice>) const override {
    co_return unexpected(GeneralError("HTTP 529: overloaded", GeneralError("connection reset")));
  }
  // Streaming is never called on this path.
  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message>, std::optional<std::string>, std::span<const ToolDefinition>,
      std::optional<ToolChoice>, std::optional<rt::CancellationToken>) const override {
    co_return unexpected(GeneralError("not used"));
  }
};

// The error is of kind Llm and adds a "btw: ephemeral LLM call failed: " prefix. The cause
// "connection reset" does not appear in the text.
TEST(AskSideQuestion, FailedCallIsAnLlmErrorWithTheTopMessageOnly) {
  Result<BtwResult, CodeError> got =
      run(ask_side_question(std::make_shared<FailingLlm>(), {}, "why?", "", {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CodeError::Kind::Llm);
  EXPECT_EQ(got.error().to_string(),
            "LLM error: btw: ephemeral LLM call failed: HTTP 529: overloaded");
}

// Through the real clients: a history with tool blocks goes out beside the tool definitions,
// with the provider's own form of "call none of them".
TEST(AskSideQuestion, ToolHistoryReachesTheProviderWithToolChoiceNone) {
  // Each case supplies a canned reply in the provider's response shape and the fragment that marks
  // "no tool call" in that provider's request body.
  struct Case {
    const char* name;
    const char* reply;
    std::function<LlmClientHandle(std::shared_ptr<testing::FakeHttpClient>)> client;
    const char* choice;  // the member the body must carry
  };
  const Case cases[] = {
      {"openai",
       R"({"choices":[{"message":{"content":"main.rs"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
       [](auto http) {
         return std::make_shared<OpenAiClient>(
             OpenAiClient::create("k", "m").with_http_client(std::move(http)));
       },
       R"("tool_choice":"none")"},
      {"zhipu",
       R"({"choices":[{"message":{"content":"main.rs"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
       [](auto http) {
         return std::make_shared<ZhipuClient>(
             ZhipuClient::create("k", "m").with_http_client(std::move(http)));
       },
       R"("tool_choice":"none")"},
      {"anthropic",
       R"({"content":[{"type":"text","text":"main.rs"}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":3,"output_tokens":1}})",
       [](auto http) {
         return std::make_shared<AnthropicClient>(
             AnthropicClient::create("k", "m").with_http(std::move(http)));
       },
       R"("tool_choice":{"type":"none"})"},
  };
  const std::vector<Message> tool_history = {Message::user("fix main.rs"), assistant_tool_use(),
                                             Message::tool_result("c1", "fn main", false)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<testing::FakeHttpClient>();
    // Two replies are queued, one for each of the two calls made through the same client below.
    http->push(testing::FakeReply(200, c.reply));
    http->push(testing::FakeReply(200, c.reply));
    LlmClientHandle client = c.client(http);

    Result<BtwResult, CodeError> with_tools =
        run(ask_side_question(client, tool_history, "which file?", "", kTools));
    ASSERT_TRUE(with_tools) << with_tools.error().to_string();
    EXPECT_EQ(with_tools->answer, "main.rs");
    Result<BtwResult, CodeError> plain =
        run(ask_side_question(client, {Message::user("hi")}, "which file?", "", kTools));
    ASSERT_TRUE(plain) << plain.error().to_string();

    std::vector<testing::RecordedRequest> sent = http->requests();
    ASSERT_EQ(sent.size(), 2u);
    // The first request has tool blocks in its history, so its body must carry both the tools
    // array and the provider's "none" choice.
    EXPECT_NE(sent[0].body.find(c.choice), std::string::npos) << sent[0].body;
    EXPECT_NE(sent[0].body.find(R"("tools":[)"), std::string::npos);
    // Without tool blocks the request defines no tools and names no choice.
    EXPECT_EQ(sent[1].body.find("tool_choice"), std::string::npos) << sent[1].body;
    // The second history has no tool blocks, so neither tools nor a choice may appear in its body.
    EXPECT_EQ(sent[1].body.find(R"("tools")"), std::string::npos);
  }
}

// Gathers events until recv returns an error, which ends the loop and returns everything gathered
// so far.
rt::Task<std::vector<AgentEvent>> collect(rt::mpsc::Receiver<AgentEvent> rx) {
  std::vector<AgentEvent> out;
  for (;;) {
    Result<AgentEvent, rt::RecvError> e = co_await rx.recv();
    if (!e) co_return out;
    out.push_back(std::move(*e));
  }
}

// The reader starts only after stream_side_question has finished, so every event it sent is held
// in the channel until then.
std::vector<AgentEvent> streamed(LlmClientHandle client, std::vector<Message> history) {
  auto [tx, rx] = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  run(stream_side_question(std::move(history), "which file?", std::move(client), std::move(tx),
                           kTools));
  return run(collect(std::move(rx)));
}

// BtwAnswer carries the call's usage, while AgentEnd carries the same answer with a zero
// TokenUsage. Tools are offered because the history holds a tool-use block, and no runtime context
// message is added on this path.
TEST(StreamSideQuestion, AnswerThenEndWithZeroUsage) {
  auto llm = std::make_shared<ScriptedLlm>(
      std::vector<testing::Step>{testing::reply(reply_with_tool_use())});
  std::vector<Message> history = {assistant_tool_use()};
  std::vector<AgentEvent> events = streamed(llm, history);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], AgentEvent(ev::BtwAnswer{
                           "which file?", "It was main.rs.", {40, 6, 46, 3, std::nullopt}}));
  EXPECT_EQ(events[1], AgentEvent(ev::AgentEnd{"It was main.rs.", TokenUsage{}, std::nullopt}));

  std::vector<testing::Request> asked = llm->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].streaming);
  EXPECT_EQ(asked[0].system, std::string(kSideQuestionSystemPrompt));
  EXPECT_EQ(asked[0].tools, (std::vector<std::string>{"read", "bash"}));
  EXPECT_EQ(asked[0].tool_choice, ToolChoice::None);
  // No runtime context on this path.
  EXPECT_EQ(asked[0].messages, (std::vector<Message>{history[0], Message::user("which file?")}));
}

// A failed call yields a single Error event built from "btw failed: " and the top message, with no
// AgentEnd after it.
TEST(StreamSideQuestion, FailureIsOneErrorEvent) {
  std::vector<AgentEvent> events = streamed(std::make_shared<FailingLlm>(), {});
  EXPECT_EQ(events,
            std::vector<AgentEvent>{AgentEvent(ev::Error{"btw failed: HTTP 529: overloaded"})});
}

// The receiver is dropped before streaming starts. The call is still made once and run returns, so
// a send with no reader does not stop or hang it.
TEST(StreamSideQuestion, GoneReaderOnlyLosesTheEvents) {
  auto llm = std::make_shared<ScriptedLlm>(
      std::vector<testing::Step>{testing::reply(testing::text_reply("ok"))});
  auto [tx, rx] = rt::mpsc::channel<AgentEvent>(1);
  {
    // Leaving this scope destroys the only receiver.
    [[maybe_unused]] auto gone = std::move(rx);
  }
  run(stream_side_question({}, "q", llm, std::move(tx), {}));
  EXPECT_EQ(llm->requests().size(), 1u);
}

}  // namespace
}  // namespace ovrin::code
