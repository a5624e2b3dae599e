/*
 * Exercises a session's slash commands, skills and scheduled prompts against a fake provider that
 * answers OpenAI-style chat requests. Fixture builds an agent from an HCL configuration pointing
 * at the fake's base URL and opens a session in a temporary directory. Each test scripts the
 * fake's replies in the order they will be requested. bodies() decodes the requests the fake
 * received, so an empty list proves that no prompt reached the model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/session/agent.hpp"
#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "core/session/setup_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;
using json::Value;
using ovrin::testing::FakeProvider;
using rt::testing::run;
using ::testing::HasSubstr;

// A fake-provider response whose body is a chat completion with the given text and a usage of 11
// prompt plus 3 completion tokens, 14 in total; the text is spliced raw into the JSON, so it must
// hold no quotes or backslashes.
Value completion_reply(const std::string& text) {
  return Value::object(
      {{"body", R"({"id":"c-1","object":"chat.completion","model":"m","choices":[{"index":0,)"
                R"("message":{"role":"assistant","content":")" +
                    text +
                    R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,)"
                    R"("completion_tokens":3,"total_tokens":14}})"}});
}

// Two models of one provider, both answered by the fake provider.
std::string fake_hcl(const FakeProvider& fake, const std::string& extra = "") {
  // Declares both gpt-a and gpt-b, so that "/model openai/gpt-b" can resolve; `extra` is appended
  // as further top-level settings such as skill_dirs.
  return "default_model = \"openai/gpt-a\"\nproviders {\n name = \"openai\"\n api_key = \"sk\"\n"
         " base_url = \"" + fake.base_url() + "/v1\"\n models { id = \"gpt-a\" }\n"
         " models { id = \"gpt-b\" }\n}\n" + extra;
}

struct Fixture {
  FakeProvider fake = FakeProvider::start();
  TempDir dir;
  std::shared_ptr<Agent> agent;
  SessionHandle session;

  // A failed set-up is recorded with ADD_FAILURE and leaves `session` null, which is why every
  // test starts with ASSERT_TRUE(f.session).
  explicit Fixture(const std::string& extra = "", SessionOptions options = {}) {
    auto made = Agent::create_blocking(fake_hcl(fake, extra));
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      return;
    }
    agent = *made;
    auto s = agent->session(dir.path().string(), std::move(options));
    if (!s) ADD_FAILURE() << s.error().to_string();
    if (s) session = *s;
  }
  std::vector<Value> bodies() const {
    std::vector<Value> out;
    const Value requests = fake.requests();
    for (const Value& r : requests.as_array())
      out.push_back(*json::from_str<Value>(r["body"].as_string()));
    return out;
  }
  // Returns the reply text, or "error: " and the error, so a test can compare strings either way.
  std::string send(const std::string& prompt) {
    auto r = run(session->send(prompt));
    if (!r) return "error: " + r.error().to_string();
    return r->text;
  }
};

// The first message's content when its role is system; otherwise "".
std::string system_text(const Value& body) {
  const Value& m = body["messages"][0];
  return m["role"].as_string() == "system" ? m["content"].as_string() : "";
}

// Skills from the configuration's skill_dirs reach the agent and the session, while those from the
// session's options reach only the session; the built-in code-review skill is present too, and all
// of them are listed in the system prompt of the first request.
TEST(SessionCommands, SkillsReachThePromptAndTheSkillTool) {
  TempDir skills;
  skills.write("mine/SKILL.md", "---\nname: mine\ndescription: from the agent\n---\nbody");
  TempDir session_skills;
  session_skills.write("extra.md", "---\nname: extra\ndescription: from the session\n---\nbody");
  SessionOptions options;
  options.skill_dirs = {session_skills.path()};
  Fixture f("skill_dirs = [\"" + skills.path().string() + "\"]\n", options);
  ASSERT_TRUE(f.session);
  EXPECT_TRUE(f.agent->agent_config().skill_registry->get("mine"));
  EXPECT_FALSE(f.agent->agent_config().skill_registry->get("extra"));
  EXPECT_TRUE(f.session->config().skill_registry->get("extra"));
  EXPECT_TRUE(f.session->config().skill_registry->get("code-review"));
  const std::vector<std::string> tools = f.session->tool_names();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "Skill"), tools.end());

  f.fake.script(Value::array({completion_reply("hi")}));
  EXPECT_EQ(f.send("hello"), "hi");
  const std::string system = system_text(f.bodies().at(0));
  EXPECT_THAT(system, HasSubstr("# Available Skills\r\n\r\nThe following skills are available."));
  EXPECT_THAT(system, HasSubstr("- **extra**: from the session\n- **find-bugs**:"));
  EXPECT_THAT(system, HasSubstr("- **mine**: from the agent\n"));
}

TEST(SessionCommands, SlashPromptsAnswerWithoutTheModel) {
  Fixture f;
  ASSERT_TRUE(f.session);
  // Twelve commands are registered, built-ins included; the whitespace around "/cost" still counts
  // as a slash prompt, and since none of these prompts reaches the model, no request bodies were
  // recorded.
  EXPECT_EQ(f.session->list_commands().size(), 12u);
  EXPECT_THAT(f.send("  /cost "), HasSubstr("Model:   openai/gpt-a\nTokens:  0\nCost:    $0.0000"));
  EXPECT_EQ(f.send("/nope"), "Unknown command: /nope\nType /help for available commands.");
  EXPECT_THAT(f.send("/tools"), HasSubstr("  • Skill"));
  EXPECT_TRUE(f.bodies().empty());

  // Streamed: the reply as text_delta and agent_end.
  auto stream = run(f.session->stream("/history"));
  // A streamed slash prompt gives exactly two events: the reply, then agent_end.
  ASSERT_TRUE(stream);
  std::vector<std::string> kinds;
  while (auto ev = run(stream->events.recv())) kinds.push_back(json::to_string(json::to_value(*ev)));
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_THAT(kinds[0], HasSubstr("Messages: 0"));
  EXPECT_THAT(kinds[1], HasSubstr("agent_end"));
}

// The 14 tokens of the first run show up in /cost; a failed switch keeps the model, a successful
// one sends the next request as gpt-b, and /clear reports the two messages of the first exchange.
TEST(SessionCommands, ActionsClearSwitchAndFailToSwitch) {
  Fixture f;
  ASSERT_TRUE(f.session);
  f.fake.script(Value::array({completion_reply("one"), completion_reply("two")}));
  EXPECT_EQ(f.send("first"), "one");
  EXPECT_EQ(f.session->history().size(), 2u);
  EXPECT_THAT(f.send("/cost"), HasSubstr("Tokens:  14"));  // the session's totals

  EXPECT_EQ(f.send("/model nowhere/x"),
            "Failed to switch model to nowhere/x: provider 'nowhere' or model 'x' not found in "
            "config");
  EXPECT_EQ(f.session->model_name(), "openai/gpt-a");
  EXPECT_EQ(f.send("/model openai/gpt-b"), "Switching model to: openai/gpt-b");
  EXPECT_EQ(f.session->model_name(), "openai/gpt-b");
  EXPECT_EQ(f.send("/clear"), "Cleared 2 messages.");
  EXPECT_TRUE(f.session->history().empty());

  EXPECT_EQ(f.send("second"), "two");
  const std::vector<Value> bodies = f.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"].as_string(), "gpt-a");
  EXPECT_EQ(bodies[1]["model"].as_string(), "gpt-b");
}

TEST(SessionCommands, DueTasksFireAfterASuccessfulSendOnly) {
  Fixture f;
  ASSERT_TRUE(f.session);
  // Scheduled before the ticker runs, so it fires only once a send starts the ticker.
  auto id = f.session->scheduler()->schedule("scheduled prompt", 0);
  ASSERT_TRUE(id);
  // A slash command starts the ticker but fires nothing.
  f.send("/cron-list");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.session->scheduler()->list().at(0).fire_count == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The busy wait gives the ticker up to 20 seconds to fire the task; only then is the fired
  // prompt waiting to be run.
  ASSERT_GT(f.session->scheduler()->list().at(0).fire_count, 0u);
  f.send("/help");
  EXPECT_TRUE(f.bodies().empty());

  f.fake.script(Value::array({completion_reply("main"), completion_reply("fired")}));
  EXPECT_EQ(f.send("main prompt"), "main");
  const std::vector<Value> bodies = f.bodies();
  ASSERT_EQ(bodies.size(), 2u);  // one nested send for the one waiting pair
  const Value& last = bodies[1]["messages"].as_array().back();
  EXPECT_EQ(last["content"].is_string() ? last["content"].as_string()
                                        : last["content"][0]["text"].as_string(),
            "scheduled prompt");
  // Four messages: the main exchange and the fired prompt's, since the nested send owns the
  // conversation just as the main one does.
  EXPECT_EQ(f.session->history().size(), 4u);
  EXPECT_TRUE(f.session->scheduler()->cancel(*id));
}

// Waits (up to 20 s) until the task has fired at least once.
bool fires(Session& session, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const ScheduledTaskInfo& task : session.scheduler()->list()) {
      if (task.id == id && task.fire_count > 0) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Returns the first event whose message starts with `prefix`, or null; the pointer refers into
// `events`, so it stays valid only while that vector lives.
const log::Event* logged(const std::vector<log::Event>& events, std::string_view prefix) {
  for (const log::Event& e : events) {
    if (e.message.starts_with(prefix)) return &e;
  }
  return nullptr;
}

TEST(SessionCommands, SideQuestionUsageAndTheFiredPromptsLogEvents) {
  Fixture f;
  ASSERT_TRUE(f.session);
  auto id = f.session->scheduler()->schedule("scheduled prompt", 0);
  ASSERT_TRUE(id);
  f.fake.script(Value::array({completion_reply("because")}));
  // A side question asked through send() answers with the model's text and usage but no messages,
  // and it leaves the history empty.
  auto answered = run(f.session->send("/btw why?"));
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->text, "because");
  EXPECT_EQ(answered->usage, (TokenUsage{11, 3, 14, std::nullopt, std::nullopt}));
  EXPECT_EQ(answered->tool_calls_count, 0u);
  EXPECT_TRUE(answered->messages.empty());
  EXPECT_TRUE(f.session->history().empty());

  // The fired prompt's run fails: streamed and non-streaming calls are all refused.
  ASSERT_TRUE(fires(*f.session, *id));
  ASSERT_TRUE(f.session->scheduler()->cancel(*id));
  const Value refused = Value::object({{"status", 400}, {"body", "{\"error\":\"bad\"}"}});
  f.fake.script(Value::array({completion_reply("main"), refused, refused, refused, refused,
                              refused, refused}));
  // Captures the agent_api target at debug level, so that the Debug-level firing event is recorded
  // as well as the Warn-level failure.
  log::CaptureSink sink("ovrin_code_core::agent_api=debug");
  // The main send still succeeds; the failure of the fired prompt is only logged, with the task id
  // as a field.
  EXPECT_EQ(f.send("main prompt"), "main");
  const std::vector<log::Event> events = sink.events();
  const log::Event* firing = logged(events, "Firing scheduled cron task");
  ASSERT_NE(firing, nullptr);
  EXPECT_EQ(firing->level, log::Level::Debug);
  ASSERT_NE(firing->field("task_id"), nullptr);
  EXPECT_EQ(std::get<std::string>(*firing->field("task_id")), *id);
  const log::Event* failed = logged(events, "Scheduled task failed: ");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, log::Level::Warn);
  ASSERT_NE(failed->field("task_id"), nullptr);
  EXPECT_EQ(std::get<std::string>(*failed->field("task_id")), *id);
}

// The ticker keeps running from the first send on, so a task scheduled afterwards, when nothing
// was scheduled before, still fires.
TEST(SessionCommands, TheTickerRunsFromTheFirstSend) {
  Fixture f;
  ASSERT_TRUE(f.session);
  f.fake.script(Value::array({completion_reply("hi")}));
  EXPECT_EQ(f.send("hi"), "hi");
  // Scheduled after the send, with nothing scheduled before: the ticker starts with it.
  auto id = f.session->scheduler()->schedule("ping", 0);
  ASSERT_TRUE(id);
  EXPECT_TRUE(fires(*f.session, *id));
}

}  // namespace
}  // namespace ovrin::code
