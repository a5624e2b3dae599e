/*
 * Drives AgentLoop::execute_loop through LoopFixture with a scripted model client, and checks the
 * result, the order of events on the run's channel and the requests the model received. Cases
 * cover plain answers, real file tools, the turn limit, retries and the circuit breaker, the
 * streaming fallback, cancellation, continuation cues, hooks, memory and context, sanitising,
 * compaction and lane-queue forwarding. Most cases push one Step per expected model call, so the
 * number of recorded requests checks how many calls the loop made.
 */
#include "core/agent/agent_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/agent/continuation.hpp"
#include "core/agent/loop_test_support.hpp"
#include "core/security/security_provider.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Keeps only events under one target, so agent log lines can be counted without matching lines
// from other components.
std::vector<std::string> log_messages(const log::CaptureSink& sink, std::string_view target) {
  std::vector<std::string> out;
  for (const log::Event& e : sink.events()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

// An exact match: a message that merely contains s is not counted.
size_t count_of(const std::vector<std::string>& v, std::string_view s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

TEST(AgentLoopTest, AnswerWithoutToolsEndsTheRunAndClosesTheChannel) {
  LoopFixture f;
  // The two stream deltas become two text_delta events between turn_start and turn_end; the result
  // holds two messages, the user prompt and the answer.
  Step step = reply(text_reply("All done here."));
  step.deltas = {StreamTextDelta{"All done"}, StreamTextDelta{" here."}};
  f.llm->push(std::move(step));

  LoopFixture::Outcome out = f.run("say done");
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  EXPECT_EQ(out.result->text, "All done here.");
  EXPECT_EQ(out.result->tool_calls_count, 0u);
  EXPECT_EQ(out.result->usage.total_tokens, 15u);
  EXPECT_FALSE(out.result->usage.cache_read_tokens.has_value());
  ASSERT_EQ(out.result->messages.size(), 2u);
  EXPECT_EQ(out.result->messages[0], Message::user("say done"));
  EXPECT_EQ(out.events.tags(), (std::vector<std::string>{"agent_start", "turn_start",
                                                          "text_delta", "text_delta", "turn_end",
                                                          "agent_end"}));
  // Closed means every sender the run created was dropped by the time the task completed.
  EXPECT_TRUE(out.events.closed);
  ASSERT_EQ(f.llm->requests().size(), 1u);
  EXPECT_TRUE(f.llm->requests()[0].streaming);
}

TEST(AgentLoopTest, WithoutEventChannelTheCallDoesNotStream) {
  LoopFixture f;
  f.llm->push(reply(text_reply("fine")));
  // With streaming false the run gets no event channel, so nothing is recorded and the request is
  // a plain completion.
  LoopFixture::Outcome out = f.run("hi", /*streaming=*/false);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->text, "fine");
  EXPECT_TRUE(out.events.items.empty());
  EXPECT_FALSE(f.llm->requests()[0].streaming);
}

TEST(AgentLoopTest, RealToolsWriteThenReadInTheWorkspace) {
  LoopFixture f;
  // Three scripted replies: a write call, a read call, then a text answer; the write lands under
  // notes/a.txt in the fixture's workspace.
  f.llm->push(reply(tool_reply({use("w1", "write",
                                    json::Value::object({{"file_path", "notes/a.txt"},
                                                         {"content", "hello loop\n"}}))})));
  f.llm->push(reply(
      tool_reply({use("r1", "read", json::Value::object({{"file_path", "notes/a.txt"}}))})));
  f.llm->push(reply(text_reply("The file says hello loop.")));

  LoopFixture::Outcome out = f.run("write and read");
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  std::ifstream in(f.workspace.ws / "notes/a.txt");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "hello loop\n");
  EXPECT_EQ(out.result->tool_calls_count, 2u);

  std::vector<agent_events::ToolEnd> ends = out.events.all<agent_events::ToolEnd>();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].exit_code, 0);
  ASSERT_TRUE(ends[0].metadata.has_value());
  EXPECT_EQ(*ends[0].metadata->get("file_path"), json::Value("notes/a.txt"));
  EXPECT_THAT(ends[1].output, HasSubstr("hello loop"));

  // The model's third request carries both calls, each answered right after it.
  const std::vector<Message> seen = f.llm->requests()[2].messages;
  // One user message plus two call/result pairs gives five, so index 4 is the read's result.
  ASSERT_EQ(seen.size(), 5u);
  const auto* result = std::get_if<ToolResultBlock>(&seen[4].content[0]);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "r1");
  EXPECT_EQ(result->is_error, false);
}

TEST(AgentLoopTest, TurnLimitEndsWithErrorEventAndMessage) {
  struct Case {
    uint64_t max_rounds;
    size_t model_calls;
  };
  // With zero rounds allowed no model call is made at all; with three, exactly three are made,
  // because the repeated reply always asks for another tool call.
  for (Case c : {Case{0, 0}, Case{3, 3}}) {
    LoopFixture f;
    f.config.max_tool_rounds = c.max_rounds;
    f.add_tool(scripted("noop"));
    f.llm->repeat(tool_reply({use("t", "noop")}));
    LoopFixture::Outcome out = f.run("loop forever");
    const std::string expected = fmt::format("Max tool rounds ({}) exceeded", c.max_rounds);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), expected);
    EXPECT_EQ(f.llm->requests().size(), c.model_calls);
    ASSERT_FALSE(out.events.items.empty());
    // The run's error is also the last event sent, while agent_start stays the first.
    EXPECT_EQ(std::get<agent_events::Error>(out.events.items.back()).message, expected);
    EXPECT_EQ(out.events.items.front().tag(), "agent_start");
    EXPECT_TRUE(out.events.closed);
  }
}

TEST(AgentLoopTest, RetriesAndCircuitBreaker) {
  struct Case {
    uint32_t threshold;
    bool streaming;
    std::vector<Step> steps;
    size_t attempts;
    std::optional<std::string> error;  // none: the run succeeds
  };
  // Threshold 3 with three failures gives up after 3 attempts. Threshold 0 still makes one attempt
  // and reports the plain call error instead of the breaker message. Two failures followed by a
  // reply succeed on the third attempt. In streaming mode each failed attempt costs two requests,
  // the stream and its fallback.
  const std::vector<Case> cases = {
      {3, false, {fail("boom"), fail("boom"), fail("boom")}, 3,
       "LLM circuit breaker triggered: failed after 3 attempt(s): LLM call failed"},
      {0, false, {fail("boom")}, 1, "LLM call failed: LLM call failed"},
      {3, false, {fail("boom"), fail("boom"), reply(text_reply("ok"))}, 3, std::nullopt},
      {3, true, {fail("boom"), fail("boom")}, 2,
       "LLM circuit breaker triggered: failed after 2 attempt(s): LLM streaming call failed "
       "(boom); non-streaming fallback also failed"},
  };
  for (const Case& c : cases) {
    LoopFixture f;
    f.config.circuit_breaker_threshold = c.threshold;
    auto hooks = std::make_shared<FakeHooks>();
    f.config.hook_executor = hooks;
    // A failing streaming attempt also tries the fallback, which takes a step of its own.
    for (const Step& s : c.steps) {
      f.llm->push(s);
      if (c.streaming && s.kind == Step::Kind::Fail) f.llm->push(s);
    }
    LoopFixture::Outcome out = f.run("go", c.streaming);
    const size_t calls_per_attempt = c.streaming ? 2 : 1;
    // For the streaming case: 2 attempts times 2 requests gives 4 recorded requests.
    EXPECT_EQ(f.llm->requests().size(), c.attempts * calls_per_attempt) << c.threshold;
    if (!c.error) {
      ASSERT_TRUE(out.result);
      EXPECT_TRUE(hooks->fired(HookEventType::OnError).empty());
      continue;
    }
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().long_form(), *c.error);  // the cause is not repeated
    if (c.streaming) {
      EXPECT_EQ(std::get<agent_events::Error>(out.events.items.back()).message, *c.error);
    }
    // The on_error notification runs detached; wait for it with the runtime.
    for (int i = 0; i < 1000 && hooks->fired(HookEventType::OnError).empty(); ++i) {
      (void)rt::block_on(rt::yield_now());
    }
    std::vector<HookEvent> errors = hooks->fired(HookEventType::OnError);
    ASSERT_EQ(errors.size(), 1u);
    const auto& on_error = std::get<hook_events::OnError>(errors[0]);
    EXPECT_EQ(on_error.error_type, HookErrorType::LlmFailure);
    EXPECT_EQ(on_error.error_message, *c.error);
    // The context names the turn and the attempt count, for example turn 1, attempt 3 for the
    // first case.
    EXPECT_EQ(on_error.context, json::Value::object({{"turn", 1}, {"attempt", c.attempts}}));
  }
}

TEST(AgentLoopTest, StreamingSetupFailureFallsBackToCompletion) {
  LoopFixture f;
  // FailSetup makes opening the stream fail; the loop logs once and takes the next step as a
  // non-streaming completion, so no text_delta events appear.
  f.llm->push(Step{Step::Kind::FailSetup, {}, {}, "no stream today"});
  f.llm->push(reply(text_reply("from the fallback")));
  log::CaptureSink sink;
  LoopFixture::Outcome out = f.run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->text, "from the fallback");
  EXPECT_EQ(count_of(log_messages(sink, kAgentLogTarget),
                     "LLM streaming setup failed; falling back to non-streaming completion"),
            1u);
  EXPECT_EQ(out.events.all<agent_events::TextDelta>().size(), 0u);
}

TEST(AgentLoopTest, StreamWithoutDoneIsRetriedAndItsDeltasStay) {
  LoopFixture f;
  // NoDone emits its delta and ends without a final response. The loop retries, and the delta
  // already sent stays, so exactly one text_delta is seen.
  Step broken{Step::Kind::NoDone, {}, {StreamTextDelta{"partial"}}, {}};
  f.llm->push(broken);
  f.llm->push(reply(text_reply("complete answer")));
  log::CaptureSink sink;
  LoopFixture::Outcome out = f.run("go");
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  EXPECT_EQ(out.result->text, "complete answer");
  ASSERT_EQ(out.events.all<agent_events::TextDelta>().size(), 1u);
  bool retried = false;
  for (const log::Event& e : sink.events()) {
    if (e.message == "LLM call failed, will retry") {
      retried = true;
      ASSERT_NE(e.field("error"), nullptr);
      // The error field is displayed as a quoted string value.
      EXPECT_EQ(log::display_field_value(*e.field("error")),
                "\"Stream ended without final response\"");
    }
  }
  EXPECT_TRUE(retried);
}

TEST(AgentLoopTest, CancellingABlockedStreamEndsTheRunWithoutErrorEvent) {
  LoopFixture f;
  // Block streams its delta and then never finishes, so only a cancel can end this run.
  f.llm->push(Step{Step::Kind::Block, {}, {StreamTextDelta{"thinking"}}, {}});
  AgentLoop agent = f.loop();
  auto [tx, rx] = rt::mpsc::channel<AgentEvent>(64);
  rt::CancellationToken cancel;
  // Spawned, so that this thread can read events and cancel while the run is in progress.
  rt::JoinHandle<Result<AgentResult, GeneralError>> running = rt::spawn(
      agent.execute_loop({}, "go", "go", std::nullopt, std::move(tx), cancel));
  // Wait until the stream is being read, then cancel.
  for (;;) {
    Result<Result<AgentEvent, rt::RecvError>, rt::JoinError> e = rt::block_on(rx.recv());
    ASSERT_TRUE(e && *e);
    if ((*e)->tag() == "text_delta") break;
  }
  cancel.cancel();
  auto done = rt::block_on(running.join());
  ASSERT_TRUE(done && *done);
  // The outer layers are the join and the receive; the inner result is the run's own failure, with
  // the cancel message.
  ASSERT_FALSE(**done);
  EXPECT_EQ((*done)->error().message(), "Operation cancelled by user");
  Events rest = drain(rx);
  EXPECT_TRUE(rest.closed);
  // Cancellation shows only in the result: no error event is sent, though the channel still
  // closes.
  EXPECT_TRUE(rest.all<agent_events::Error>().empty());
  EXPECT_EQ(f.llm->requests().size(), 1u);  // no retry after a cancellation
}

TEST(AgentLoopTest, ContinuationIsInjectedUpToTheLimit) {
  LoopFixture f;
  // Every reply announces more work. The loop appends the cue after each of the first two replies,
  // then takes the third as final: 3 requests.
  f.config.max_continuation_turns = 2;
  f.llm->repeat(text_reply("I'll edit the file next."));
  LoopFixture::Outcome out = f.run("fix it");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(f.llm->requests().size(), 3u);
  size_t cues = 0;
  for (const Message& m : out.result->messages) cues += m.text() == kContinuationCue;
  EXPECT_EQ(cues, 2u);
  // The unfinished answers stay, each followed by the cue.
  EXPECT_EQ(out.result->messages.size(), 1u + 2u * 2u + 1u);
  EXPECT_EQ(out.result->messages.back().text(), "I'll edit the file next.");
}

TEST(AgentLoopTest, NoContinuationOnTheLastAllowedTurn) {
  LoopFixture f;
  // With one round allowed, the empty reply ends the run after a single request, with empty text
  // and no cue.
  f.config.max_tool_rounds = 1;
  f.llm->push(reply(text_reply("")));
  LoopFixture::Outcome out = f.run("x");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->text, "");
  EXPECT_EQ(f.llm->requests().size(), 1u);
}

TEST(AgentLoopTest, PrePromptHookRewritesThePromptButNotTheUserMessage) {
  LoopFixture f;
  // The hook answers pre_prompt with a replacement prompt and every other event with a plain
  // continue.
  auto hooks = std::make_shared<FakeHooks>([](const HookEvent& e) {
    if (e.event_type() == HookEventType::PrePrompt) {
      return HookResult::continue_(json::Value::object({{"prompt", "rewritten"}}));
    }
    return HookResult::continue_();
  });
  auto memory = std::make_shared<FakeMemory>();
  f.config.hook_executor = hooks;
  f.config.memory = memory;
  f.llm->push(reply(text_reply("ok")));
  LoopFixture::Outcome out = f.run("original");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(std::get<agent_events::AgentStart>(out.events.items[0]).prompt, "original");
  // Memory recall uses the rewritten prompt with a limit of 5, while agent_start and the stored
  // user message keep the original text.
  EXPECT_EQ(memory->queries()[0].first, "rewritten");
  EXPECT_EQ(memory->queries()[0].second, 5u);
  EXPECT_EQ(out.result->messages[0], Message::user("original"));
  const std::vector<HookEvent> starts = hooks->fired(HookEventType::GenerateStart);
  ASSERT_FALSE(starts.empty());
  const auto& start = std::get<hook_events::GenerateStart>(starts[0]);
  EXPECT_EQ(start.prompt, "rewritten");
  EXPECT_EQ(start.session_id, "s1");
}

TEST(AgentLoopTest, RecalledMemoriesAndContextShapeTheSystemPrompt) {
  LoopFixture f;
  // A recalled line longer than the limit is cut.
  const std::string long_text(2100, 'x');
  // Three memories, the second with importance 1.0; the failing provider comes first, so the
  // working one must still be consulted after it.
  f.config.memory = std::make_shared<FakeMemory>(std::vector<MemoryItem>{
      MemoryItem::create("used grep first"),
      MemoryItem::create("tests live in tests/").with_importance(1.0F),
      MemoryItem::create(long_text)});
  ContextResult found{{ContextItem{"the api is in src/api", "docs", ContextType::Resource}}, 7};
  auto good = std::make_shared<FakeProvider>("docs", found);
  auto bad = std::make_shared<FakeProvider>("broken", unexpected(GeneralError("offline")));
  f.config.context_providers = {bad, good};
  f.llm->push(reply(text_reply("ok")));
  log::CaptureSink sink;
  LoopFixture::Outcome out = f.run("where is the api");
  ASSERT_TRUE(out.result);

  // Each recalled memory gets its own memory_recalled event before the single memories_searched,
  // and the context events precede the first turn.
  EXPECT_EQ(out.events.tags(),
            (std::vector<std::string>{"agent_start", "memory_recalled", "memory_recalled",
                                      "memory_recalled", "memories_searched", "context_resolving",
                                      "context_resolved", "turn_start", "turn_end",
                                      "agent_end"}));
  // The providers are listed in configured order, the failing one included.
  EXPECT_EQ(out.events.all<agent_events::ContextResolving>()[0].providers,
            (std::vector<std::string>{"broken", "docs"}));
  // The values {1, 7} match the one item and the 7 in the working provider's result.
  EXPECT_EQ(out.events.all<agent_events::ContextResolved>()[0],
            (agent_events::ContextResolved{1, 7}));
  EXPECT_EQ(out.events.all<agent_events::MemoriesSearched>()[0].result_count, 3u);
  EXPECT_NEAR(out.events.all<agent_events::MemoryRecalled>()[1].relevance, 1.0f, 1e-4);

  const std::string system = *f.llm->requests()[0].system;
  const std::string base = build_system_prompt(f.config.prompt_slots);
  // The memory section follows the base prompt directly; the 2100-character memory is cut to 2000
  // characters plus "...".
  const std::string memory_part =
      base + "\n\n## Relevant past experience\n- used grep first\n- tests live in tests/\n- " +
      std::string(2000, 'x') + "...";
  // An rfind at position 0 checks that the system prompt starts with this text.
  EXPECT_EQ(system.rfind(memory_part, 0), 0u) << system;
  EXPECT_THAT(system, HasSubstr("<context source=\"docs\" type=\"Resource\">"));
  EXPECT_EQ(good->queries()[0].session_id, std::optional<std::string>("s1"));
  // After the run, the provider receives the session id together with the final answer.
  EXPECT_EQ(good->completions(),
            (std::vector<std::pair<std::string, std::string>>{{"s1", "ok"}}));
  // The failure is only logged, once, with the provider's name and error; the run still succeeds.
  EXPECT_EQ(count_of(log_messages(sink, kAgentLogTarget), "Context provider 'broken' failed: offline"),
            1u);
}

TEST(AgentLoopTest, OutputIsSanitisedOnEveryPathOut) {
  LoopFixture f;
  // With the default security provider, the address is removed from the streamed chunk, from the
  // tool's final output and from the model's answer.
  f.config.security_provider = std::make_shared<DefaultSecurityProvider>();
  f.add_tool(std::make_shared<ChattyTool>(
      "chatty", std::vector<std::string>{"mail bob@example.com\n"},
      ToolOutput::ok("contact bob@example.com")));
  f.llm->push(reply(tool_reply({use("c1", "chatty")})));
  f.llm->push(reply(text_reply("wrote to bob@example.com")));
  LoopFixture::Outcome out = f.run("who");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->text.find("bob@example.com"), std::string::npos);
  const auto deltas = out.events.all<agent_events::ToolOutputDelta>();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].delta.find("bob@example.com"), std::string::npos);
  // The delta carries the id of the call that produced it.
  EXPECT_EQ(deltas[0].id, "c1");
  const auto ends = out.events.all<agent_events::ToolEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].output.find("bob@example.com"), std::string::npos);
  // The call's output deltas come before its tool_end.
  std::vector<std::string> tags = out.events.tags();
  auto delta_at = std::find(tags.begin(), tags.end(), "tool_output_delta");
  auto end_at = std::find(tags.begin(), tags.end(), "tool_end");
  EXPECT_LT(delta_at, end_at);
}

TEST(AgentLoopTest, CompactionKeepsToolPairsAndReportsTheSizes) {
  LoopFixture f;
  f.config.auto_compact = true;
  // The budget is 100 tokens at a 0.8 threshold; the history holds 15 tool call and result pairs
  // after an opening exchange.
  f.config.max_context_tokens = 100;
  f.config.auto_compact_threshold = 0.8f;
  f.add_tool(scripted("noop"));
  // A long history of tool round trips: assistant call, user result.
  std::vector<Message> history = {Message::user("start"), text_reply("ok").message};
  for (int i = 0; i < 15; ++i) {
    history.push_back(tool_reply({use("h" + std::to_string(i), "noop")}).message);
    history.push_back(Message::tool_result("h" + std::to_string(i), "done", false));
  }
  // Reporting 80 prompt tokens out of 100 reaches the 0.8 threshold, so the next model call is the
  // summary request.
  f.llm->push(reply(tool_reply({use("n1", "noop")}, /*prompt_tokens=*/80)));
  f.llm->push(reply(text_reply("## Goal\nkeep going")));  // the summary
  f.llm->push(reply(text_reply("finished")));
  LoopFixture::Outcome out = f.run("continue", true, std::nullopt, "s1", history);
  ASSERT_TRUE(out.result) << out.result.error().long_form();

  const std::vector<Request> requests = f.llm->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The summary request is sent with no tools and no system prompt.
  EXPECT_TRUE(requests[1].tools.empty());
  EXPECT_FALSE(requests[1].system.has_value());
  // Its first message renders tool calls as text, such as "[tool call noop {}]".
  EXPECT_THAT(requests[1].messages[0].text(), HasSubstr("[tool call noop {}]"));

  const auto compacted = out.events.all<agent_events::ContextCompacted>();
  ASSERT_EQ(compacted.size(), 1u);
  EXPECT_EQ(compacted[0].before_messages, 34u);
  // The share before compaction is the 80 reported prompt tokens out of 100.
  EXPECT_FLOAT_EQ(compacted[0].percent_before, 0.8f);
  // Every tool result the model sees afterwards answers a call it can also see.
  const std::vector<Message>& after = requests[2].messages;
  EXPECT_EQ(compacted[0].after_messages + 1, after.size());
  std::set<std::string> calls;
  for (const Message& m : after) {
    for (const ContentBlock& b : m.content) {
      if (const auto* u = std::get_if<ToolUseBlock>(&b)) calls.insert(u->id);
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) {
        EXPECT_TRUE(calls.contains(r->tool_use_id)) << r->tool_use_id;
      }
    }
  }
  bool has_summary = false;
  // The summary appears in the compacted history as a message starting with "[Context Summary:".
  for (const Message& m : after) has_summary |= m.text().starts_with("[Context Summary:");
  EXPECT_TRUE(has_summary);
}

TEST(AgentLoopTest, LaneEventsAreForwardedAndTheForwarderEndsWithTheRun) {
  LoopFixture f;
  // The fake queue records each lane it is given; the single tool call should be routed through
  // Execute only.
  auto queue = std::make_shared<FakeLaneQueue>(FakeLaneQueue::Mode::Run);
  f.lane_queue = queue;
  // The queue publishes while the call runs; the forwarder copies it into the run's channel.
  struct Publishing final : Tool {
    std::shared_ptr<FakeLaneQueue> q;
    std::string name() const override { return "publish"; }
    std::string description() const override { return "p"; }
    json::Value parameters() const override { return json::Value::object(); }
    rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                       const ToolContext&) const override {
      // Published while the call runs, so the alert has to pass through the forwarder to reach the
      // run's channel.
      AgentEvent e = agent_events::QueueAlert{"info", "test", "hello from the queue"};
      q->publish(std::move(e));
      co_return ToolOutput::ok("published");
    }
  };
  auto publishing = std::make_shared<Publishing>();
  publishing->q = queue;
  f.add_tool(publishing);
  f.llm->push(reply(tool_reply({use("p1", "publish")})));
  f.llm->push(Step{Step::Kind::Block, {}, {}, {}});  // holds the turn until the alert is in
  AgentLoop agent = f.loop();
  auto [tx, rx] = rt::mpsc::channel<AgentEvent>(64);
  rt::CancellationToken cancel;
  auto running = rt::spawn(agent.execute_loop({}, "go", "go", "s1", std::move(tx), cancel));
  for (;;) {
    auto e = rt::block_on(rx.recv());
    ASSERT_TRUE(e && *e);
    if ((*e)->tag() == "queue_alert") break;
  }
  // Cancelling ends the turn blocked in the second step; the channel closing afterwards shows the
  // forwarder stopped with the run.
  cancel.cancel();
  auto done = rt::block_on(running.join());
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(drain(rx).closed);
  EXPECT_EQ(queue->lanes(), std::vector<SessionLane>{SessionLane::Execute});
}

}  // namespace
}  // namespace ovrin::code
