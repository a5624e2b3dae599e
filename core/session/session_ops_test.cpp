/*
 * End-to-end tests of a live Session built through the Agent set-up: side questions (btw) sent to
 * a scripted fake OpenAI-style provider, direct tool calls inside and outside the workspace, the
 * lane queue with and without a configuration, collect_command_results, live MCP servers added and
 * removed through an in-memory manager, hooks, and the tool listing. Each test opens its session
 * with open_session from the test thread and drives each coroutine with run. The request bodies
 * recorded by the fake are parsed back, so the tests check exactly what the session sent. Small
 * fakes stand in for collaborators: fixed confirmations, counting and handler-switching commands,
 * and LiveMcp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/llm/openai.hpp"
#include "core/session/agent.hpp"
#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "core/session/setup_test_support.hpp"
#include "core/store/file_session_store.hpp"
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
using ::testing::Not;
using ::testing::StartsWith;

// The side-question system prompt, spelled out here rather than taken from the constant.
const std::string kSideQuestionPromptBytes =
    "You are answering a transient side question from the user.\r\n\r\n"
    "The conversation history above provides your full context.\r\n"
    "Your answer will NOT be saved to the conversation \xE2\x80\x94 it is ephemeral.\r\n\r\n"
    "Guidelines:\r\n"
    "- Answer concisely and directly based on the conversation context\r\n"
    "- Do not use any tools; answer only from what is already in context\r\n"
    "- If the answer cannot be determined from the context, say so clearly\r\n"
    "- Do not acknowledge that this is a \"side question\" or mention that it is ephemeral\r\n";

// A non-streaming chat completion with fixed usage of 11 prompt, 3 completion and 14 total tokens.
// The text is spliced in raw, so it must not contain quotes or backslashes.
std::string completion(const std::string& text) {
  return R"({"id":"c-1","object":"chat.completion","model":"gpt-e2e","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         text +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":3,)"
         R"("total_tokens":14}})";
}

// The base URL ends in /v1 on the fake, so every call the client makes is recorded in
// fake.requests().
LlmClientHandle client_for(const FakeProvider& fake) {
  return std::make_shared<const OpenAiClient>(
      OpenAiClient::create("sk-e2e", "gpt-e2e").with_base_url(fake.base_url() + "/v1"));
}

// A session built the way set-up builds every session, talking to `client`; from the test
// thread, which belongs to no runtime.
SessionHandle open_session(const fs::path& workspace, LlmClientHandle client,
                           SessionOptions options = {}, AgentServices services = {}) {
  // A set-up failure becomes a test failure and a null handle, which is why every caller asserts
  // on the result.
  auto agent = Agent::create_blocking(agent_hcl(), std::move(services));
  if (!agent) {
    ADD_FAILURE() << agent.error().to_string();
    return nullptr;
  }
  // run drives build_session to completion on this thread; a build error is reported the same way
  // and also yields null.
  auto s = run((*agent)->build_session(workspace.string(), std::move(client), std::move(options)));
  if (!s) ADD_FAILURE() << s.error().to_string();
  return s ? *s : nullptr;
}

// The bodies the fake provider received, parsed.
std::vector<Value> request_bodies(const FakeProvider& fake) {
  std::vector<Value> out;
  const Value requests = fake.requests();
  // Each recorded request holds its body as a JSON string under "body". A body that does not parse
  // is flagged and left out, so the count below would then fall short.
  for (const Value& r : requests.as_array()) {
    auto body = json::from_str<Value>(r["body"].as_string());
    EXPECT_TRUE(body);
    if (body) out.push_back(std::move(*body));
  }
  return out;
}

// The text of a request message, whether its content is a text or a list of text parts.
std::string text_of(const Value& message) {
  const Value& content = message["content"];
  if (content.is_string()) return content.as_string();
  std::string out;
  // Parts without a "text" key, such as non-text parts, add nothing to the result.
  for (const Value& part : content.as_array())
    if (part.contains("text")) out += part["text"].as_string();
  return out;
}

// A confirmation manager that never asks for confirmation and reports only the fixed pending list
// it was given; btw reads that list for its runtime context.
class FixedConfirmations final : public ConfirmationManager {
 public:
  explicit FixedConfirmations(std::vector<PendingConfirmation> pending)
      : pending_(std::move(pending)) {}
  rt::Task<bool> requires_confirmation(std::string) const override { co_return false; }
  rt::Task<rt::oneshot::Receiver<ConfirmationResponse>> request_confirmation(
      std::string, std::string, json::Value) const override {
    auto [tx, rx] = rt::oneshot::channel<ConfirmationResponse>();
    co_return std::move(rx);
  }
  rt::Task<ConfirmationPolicy> policy() const override { co_return ConfirmationPolicy{}; }
  rt::Task<void> handle_timeouts() const override { co_return; }
  rt::Task<std::vector<PendingConfirmation>> pending_confirmations() const override {
    co_return pending_;
  }

 private:
  std::vector<PendingConfirmation> pending_;
};

Message assistant(std::string text) {
  return Message{"assistant", {TextBlock{std::move(text)}}, std::nullopt};
}

// Sets status and tool after make, so one helper covers each task shape used below.
Task task(TaskStatus status, std::string content, std::optional<std::string> tool = {}) {
  Task t = Task::make("t", std::move(content));
  t.status = status;
  t.tool = std::move(tool);
  return t;
}

// A store rooted at dir; a failure to create it is flagged and yields null.
std::shared_ptr<FileSessionStore> file_store(const fs::path& dir) {
  auto store = run(FileSessionStore::create(dir));
  EXPECT_TRUE(store);
  return store ? *store : nullptr;
}

TEST(SessionBtw, SendsHistoryRuntimeContextAndQuestionWithTheFixedPrompt) {
  FakeProvider fake = FakeProvider::start();
  fake.script(Value::array({Value::object({{"body", completion("It reads a.txt.")}})}));
  TempDir dir;

  // Open tasks in the stored session, a confirmation waiting and two tools running.
  auto store = file_store(dir.path() / "sessions");
  // The store and confirmation manager go in through options; they are the sources btw reads
  // tracked tasks and pending confirmations from.
  SessionOptions options;
  options.session_id = "s-btw";
  options.session_store = store;
  options.confirmation_manager = std::make_shared<FixedConfirmations>(
      std::vector<PendingConfirmation>{{"c7", "write", Value::object({{"file_path", "x"}}), 900}});
  SessionData stored;
  stored.id = "s-btw";
  // The completed task is absent from the expected context below. The pending task's empty tool
  // name prints no parenthesis, the same as having no tool.
  stored.tasks = {task(TaskStatus::Completed, "done already"),
                  task(TaskStatus::InProgress, "edit a.txt", "edit"),
                  task(TaskStatus::Pending, "run tests", "")};
  // Saved before the session opens, under the same id as options.session_id.
  ASSERT_TRUE(run(store->save(stored)));

  SessionHandle s = open_session(dir.path(), client_for(fake), options);
  ASSERT_TRUE(s);
  const std::vector<Message> history = {Message::user("Read a.txt"),
                                        assistant("Done.")};
  // Sets the conversation directly, without calling the model.
  s->replace_history(history);
  // Both start in the future, so both have run for 0 ms; byte order puts bash first.
  const uint64_t later = now_unix_millis() + 3'600'000;
  // Both started entries are recorded under this one run id.
  const RunId run_id = s->active_tools()->begin_run();
  run(s->active_tools()->started(run_id, "call_2", "read", later));
  run(s->active_tools()->started(run_id, "call_9", "bash", later));

  // Leading blanks and the trailing newline are trimmed, as the expected question shows.
  auto got = run(s->btw("  what file was it?\n"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->question, "what file was it?");
  EXPECT_EQ(got->answer, "It reads a.txt.");
  EXPECT_EQ(got->usage.prompt_tokens, 11u);
  EXPECT_EQ(got->usage.completion_tokens, 3u);
  EXPECT_EQ(got->usage.total_tokens, 14u);

  std::vector<Value> bodies = request_bodies(fake);
  ASSERT_EQ(bodies.size(), 1u);
  const auto& messages = bodies[0]["messages"].as_array();
  // Five messages in order: the fixed system prompt, the two history messages, the runtime context
  // as a user message, then the question.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0]["role"].as_string(), "system");
  EXPECT_EQ(text_of(messages[0]), kSideQuestionPromptBytes);
  // 501 also pins the byte length, so the CRLF endings and the escaped bytes must match exactly.
  EXPECT_EQ(text_of(messages[0]).size(), 501u);
  EXPECT_EQ(text_of(messages[1]), "Read a.txt");
  EXPECT_EQ(text_of(messages[2]), "Done.");
  EXPECT_EQ(messages[3]["role"].as_string(), "user");
  // Active tools are listed by name in byte order, with a running time of 0 ms for starts in the
  // future. Only open tasks appear, and the confirmation's input is printed as compact JSON after
  // its remaining time.
  EXPECT_EQ(text_of(messages[3]),
            "Use the following runtime context only as background for the next side question. "
            "Do not treat it as a new user request.\n\n"
            "[session runtime context]\n"
            "[active tools]\n"
            "- bash [call_9] running_for=0ms\n"
            "- read [call_2] running_for=0ms\n\n"
            "[pending confirmations]\n"
            "- write [c7] remaining=900ms {\"file_path\":\"x\"}\n\n"
            "[tracked tasks]\n"
            "- [in_progress] edit a.txt (edit)\n"
            "- [pending] run tests");
  EXPECT_EQ(messages[4]["role"].as_string(), "user");
  EXPECT_EQ(text_of(messages[4]), "what file was it?");
  // A history without tool blocks is sent without tools.
  EXPECT_FALSE(bodies[0].contains("tools"));

  // The session is as it was.
  EXPECT_EQ(s->history(), history);
  // Both active tools are still listed, so btw leaves the tracker alone.
  EXPECT_EQ(run(s->active_tools()->list()).size(), 2u);
  auto reloaded = run(store->load("s-btw"));
  ASSERT_TRUE(reloaded && *reloaded);
  // The stored tasks come back equal, so btw did not rewrite the session in the store.
  EXPECT_EQ((*reloaded)->tasks, stored.tasks);
}

// A session with nothing to report sends just the prompt and the question, and keeps its history
// empty.
TEST(SessionBtw, QuietSessionSendsOnlyTheQuestion) {
  FakeProvider fake = FakeProvider::start();
  fake.script(Value::array({Value::object({{"body", completion("No idea.")}})}));
  TempDir dir;
  SessionHandle s = open_session(dir.path(), client_for(fake));
  ASSERT_TRUE(s);
  // No store, no confirmation manager, no queue and no tool running: no context message.
  ASSERT_FALSE(s->session_store());

  auto got = run(s->btw("why?"));
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<Value> bodies = request_bodies(fake);
  ASSERT_EQ(bodies.size(), 1u);
  const auto& messages = bodies[0]["messages"].as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text_of(messages[0]), kSideQuestionPromptBytes);
  EXPECT_EQ(text_of(messages[1]), "why?");
  EXPECT_TRUE(s->history().empty());
}

// A history holding tool blocks makes the request carry a tools list equal to the session's
// registered tool names.
TEST(SessionBtw, HistoryWithToolBlocksCarriesTheSessionsTools) {
  FakeProvider fake = FakeProvider::start();
  fake.script(Value::array({Value::object({{"body", completion("It was a.txt.")}})}));
  TempDir dir;
  SessionHandle s = open_session(dir.path(), client_for(fake));
  ASSERT_TRUE(s);
  Message call = assistant("Reading.");
  // This tool_use id matches the tool_result below, so the history holds a complete call and its
  // result.
  call.content.push_back(ToolUseBlock{"call_1", "read", Value::object({{"file_path", "a.txt"}})});
  s->replace_history({Message::user("Read a.txt"), call,
                      Message::tool_result("call_1", "alpha", false)});

  auto got = run(s->btw("which file?"));
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<Value> bodies = request_bodies(fake);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_TRUE(bodies[0].contains("tools"));
  std::set<std::string> offered;
  for (const Value& t : bodies[0]["tools"].as_array())
    offered.insert(t["function"]["name"].as_string());
  const std::vector<std::string> registered = s->tool_names();
  EXPECT_EQ(offered, std::set<std::string>(registered.begin(), registered.end()));
}

// Each failure leaves the history at its single message and sends at most the one scripted
// request.
TEST(SessionBtw, Failures) {
  FakeProvider fake = FakeProvider::start();
  TempDir dir;
  SessionHandle s = open_session(dir.path(), client_for(fake));
  ASSERT_TRUE(s);
  s->replace_history({Message::user("hi")});

  struct Case {
    const char* name;
    std::string question;
    std::optional<Value> reply;  // absent: nothing may be sent
    std::string text_prefix;
  };
  const Case cases[] = {
      {"blank", " \t\r\n ", std::nullopt, "Session error: btw: question cannot be empty"},
      {"model refuses", "ok?",
       Value::object({{"status", 401}, {"body", "{\"error\":\"bad key\"}"}}),
       "LLM error: btw: ephemeral LLM call failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases, so the request count below is per case.
    fake.reset();
    if (c.reply) fake.script(Value::array({*c.reply}));
    auto got = run(s->btw(c.question));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().to_string(), StartsWith(c.text_prefix));
    if (!c.reply) {
      EXPECT_EQ(got.error().to_string(), c.text_prefix);
    }
    // No reply scripted means nothing may be sent; a scripted reply means exactly one request.
    EXPECT_EQ(fake.requests().size(), c.reply ? 1u : 0u);
    EXPECT_EQ(s->history().size(), 1u);
  }
}

std::string read_text(const fs::path& p) {
  // Read in binary so the bytes compare exactly, with no newline translation.
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A text result of any direct call, or its error text prefixed with "error: ".
template <class T>
std::string shown(const Result<T, CodeError>& r) {
  // Flattening each result kind to one string lets the table mix calls. A list result has "|"
  // after every line, so glob's output ends in "|".
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, DirectToolResult>) {
    return r->name + " " + std::to_string(r->exit_code) + " " + r->output;
  } else {
    std::string out;
    for (const std::string& line : *r) out += line + "|";
    return out;
  }
}

TEST(SessionDirectTools, InsideAndOutsideTheWorkspace) {
  TempDir dir;
  dir.write("ws/a.txt", "alpha\nmail alice@example.com\n");
  dir.write("ws/sub/b.txt", "beta\n");
  dir.write("outside.txt", "not yours\n");
  const fs::path ws = dir.path() / "ws";
  const std::string outside = (dir.path() / "outside.txt").string();
  // There is no model client here. with_default_security supplies the masking that the "read
  // inside" case expects.
  SessionHandle s = open_session(ws, nullptr, SessionOptions{}.with_default_security());
  ASSERT_TRUE(s);

  // The relative path resolves inside the workspace. The absolute path points outside it and must
  // be refused without being written.
  Value write_in = Value::object({{"file_path", "new.txt"}, {"content", "fresh"}});
  Value write_out = Value::object({{"file_path", outside}, {"content", "overwritten"}});
  struct Case {
    const char* name;
    std::string got;
    std::string expected_part;
    bool whole = false;  // expected_part is the whole text
  };
  // Each call runs in this order while the table is being built, so the write has already created
  // new.txt before the file checks at the end.
  const Case cases[] = {
      // Masked by the session's security provider.
      {"read inside", shown(run(s->read_file("a.txt"))), "[REDACTED:EMAIL]"},
      // The tool's failure text, not an error.
      {"read missing", shown(run(s->read_file("nope.txt"))), "No such file"},
      {"glob", shown(run(s->glob("**/*.txt"))), "a.txt|sub/b.txt|2 file(s) found|", true},
      {"grep", shown(run(s->grep("beta"))), "b.txt"},
      {"tool write", shown(run(s->tool("write", write_in))), "write 0 "},
      {"unknown tool", shown(run(s->tool("nope", Value::object()))),
       "nope 1 Unknown tool: nope", true},
      // Runs in the workspace; the exit status is not shown.
      {"bash", shown(run(s->bash("pwd; exit 3"))), ws.string()},
      {"read outside", shown(run(s->read_file(outside))),
       "error: Workspace boundary violation: tool 'read'"},
      {"glob outside", shown(run(s->glob("../*.txt"))),
       "error: Workspace boundary violation: tool 'glob'"},
      {"tool write outside", shown(run(s->tool("write", write_out))),
       "error: Workspace boundary violation: tool 'write'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // whole cases must match exactly; the others only need to contain the expected part.
    if (c.whole) {
      EXPECT_EQ(c.got, c.expected_part);
    } else {
      EXPECT_THAT(c.got, HasSubstr(c.expected_part));
    }
    // Cases that do not expect an error must not come back as one.
    if (!c.expected_part.starts_with("error: ")) {
      EXPECT_THAT(c.got, Not(StartsWith("error: ")));
    }
    // No output of any case shows the raw address from a.txt.
    EXPECT_THAT(c.got, Not(HasSubstr("alice@example.com")));
  }
  EXPECT_EQ(read_text(ws / "new.txt"), "fresh");
  // The outside file is unchanged, so the refused write never reached the disk.
  EXPECT_EQ(read_text(outside), "not yours\n");
  // Nothing of this reaches the conversation.
  EXPECT_TRUE(s->history().empty());
}

// Counts how it was used: a command dropped unrun is destroyed without executing.
class CountingCommand final : public SessionCommand {
 public:
  // The counters belong to the test. The destructor counts, so a command dropped without running
  // still shows up.
  CountingCommand(int* executed, int* destroyed) : executed_(executed), destroyed_(destroyed) {}
  ~CountingCommand() override { ++*destroyed_; }
  rt::Task<Result<json::Value, GeneralError>> execute() override {
    ++*executed_;
    co_return Value(1);
  }
  std::string command_type() const override { return "counting"; }

 private:
  int* executed_;
  int* destroyed_;
};

// Without a queue, every submission fails and its commands are destroyed unrun: one single plus
// two in a batch gives three destroyed. The empty batch fails the same way.
TEST(SessionQueue, WithoutAQueue) {
  TempDir dir;
  SessionHandle s = open_session(dir.path(), nullptr);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->lane_queue());
  int executed = 0;
  int destroyed = 0;

  auto one = run(s->submit(SessionLane::Execute,
                           std::make_unique<CountingCommand>(&executed, &destroyed)));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().long_form(), "No queue configured on this session");

  std::vector<std::unique_ptr<SessionCommand>> batch;
  batch.push_back(std::make_unique<CountingCommand>(&executed, &destroyed));
  batch.push_back(std::make_unique<CountingCommand>(&executed, &destroyed));
  auto many = run(s->submit_batch(SessionLane::Query, std::move(batch)));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().long_form(), "No queue configured on this session");
  auto empty = run(s->submit_batch(SessionLane::Query, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().long_form(), "No queue configured on this session");
  EXPECT_EQ(executed, 0);
  EXPECT_EQ(destroyed, 3);

  // The queue-less forms of the other calls: the handler change has no visible effect, completion
  // reports false, and the listings, stats and metrics are empty or default.
  run(s->set_lane_handler(SessionLane::Control, {TaskHandlerMode::External, 5}));
  EXPECT_FALSE(run(s->complete_external_task("s-1", {true, Value::object(), std::nullopt})));
  EXPECT_TRUE(run(s->pending_external_tasks()).empty());
  EXPECT_EQ(run(s->queue_stats()), SessionQueueStats{});
  EXPECT_FALSE(run(s->queue_metrics()));
  EXPECT_TRUE(run(s->dead_letters()).empty());
}

class Answer final : public SessionCommand {
 public:
  explicit Answer(Value value) : value_(std::move(value)) {}
  rt::Task<Result<json::Value, GeneralError>> execute() override { co_return value_; }
  std::string command_type() const override { return "answer"; }

 private:
  Value value_;
};

// Gives the lane an outside handler (1 ms) the first time its type is read, which the lane
// manager does while taking the command in: between two submissions of one batch.
class HandlerSwitch final : public SessionCommand {
 public:
  HandlerSwitch(std::weak_ptr<Session> session, SessionLane lane)
      : session_(std::move(session)), lane_(lane) {}
  rt::Task<Result<json::Value, GeneralError>> execute() override { co_return Value("switch"); }
  std::string command_type() const override {
    // exchange makes only the first read perform the switch; later reads just return the type.
    if (!switched_.exchange(true)) {
      SessionHandle session = session_.lock();
      // The switch runs on a fresh thread with its own block_on and is joined, so it has finished
      // before this read returns.
      std::thread([&] {
        (void)rt::block_on(session->set_lane_handler(lane_, {TaskHandlerMode::External, 1}));
      }).join();
    }
    return "switch";
  }

 private:
  // A weak_ptr, so the queued command does not own the session it is queued in.
  std::weak_ptr<Session> session_;
  SessionLane lane_;
  mutable std::atomic<bool> switched_{false};
};

TEST(SessionQueue, ABatchSubmitsUnderTheHandlerItReadOnce) {
  TempDir dir;
  SessionHandle s = open_session(dir.path(), nullptr,
                                 SessionOptions().with_queue_config(SessionQueueConfig{}));
  ASSERT_TRUE(s && s->lane_queue());
  // An empty batch succeeds with no receivers and, as the id check at the end shows, uses up no
  // task id.
  auto empty = run(s->submit_batch(SessionLane::Control, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<std::unique_ptr<SessionCommand>> batch;
  batch.push_back(std::make_unique<HandlerSwitch>(s, SessionLane::Control));
  batch.push_back(std::make_unique<Answer>(Value(1)));
  batch.push_back(std::make_unique<Answer>(Value(2)));
  // The handler changes while the batch takes its first command in, but the batch keeps the
  // handler it read once at the start.
  auto receivers = run(s->submit_batch(SessionLane::Control, std::move(batch)));
  ASSERT_TRUE(receivers);
  // The switch came after the batch read its handler: all three still run here.
  EXPECT_EQ(run(collect_command_results(std::move(*receivers))),
            (std::vector<Value>{Value("switch"), Value(1), Value(2)}));

  // A later submission is handed out under the new handler; the batch had ids 1 to 3 and
  // the empty one none.
  auto events = s->lane_queue()->subscribe_events();
  auto later = run(s->submit(SessionLane::Control, std::make_unique<Answer>(Value(3))));
  ASSERT_TRUE(later);
  // The wait is bounded to 10 s, so a missing event fails the test instead of hanging it.
  auto announced = run(rt::timeout(std::chrono::seconds(10), events.recv()));
  ASSERT_TRUE(announced && *announced);
  auto* pending = std::get_if<agent_events::ExternalTaskPending>(&**announced);
  ASSERT_NE(pending, nullptr);
  // Task ids are the session id, a dash and a sequence number: the batch took 1 to 3, so this one
  // is 4.
  EXPECT_EQ(pending->task_id, s->session_id() + "-4");
}

TEST(CollectCommandResults, StopsAtTheFirstFailureInOrder) {
  struct Case {
    const char* name;
    // Each case lists the outcomes in order; std::nullopt stands for a channel whose sender was
    // dropped.
    std::vector<std::optional<CommandOutcome>> outcomes;  // absent: sender dropped
    Result<std::vector<Value>, std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, std::vector<Value>{}},
      {"all values in order",
       {CommandOutcome(Value(1)), CommandOutcome(Value::object({{"x", 2}}))},
       std::vector<Value>{Value(1), Value::object({{"x", 2}})}},
      {"an error stops it",
       {CommandOutcome(Value(1)), CommandOutcome(unexpected(GeneralError("boom"))),
        CommandOutcome(Value(3))},
       unexpected(std::string("command failed: boom"))},
      {"a closed channel stops it",
       {CommandOutcome(Value(1)), std::nullopt},
       unexpected(std::string("receiver dropped: channel closed"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CommandReceiver> receivers;
    for (const auto& outcome : c.outcomes) {
      if (outcome) {
        // A receiver that already holds its outcome.
        receivers.push_back(ready_command_receiver(*outcome));
      } else {
        // tx goes out of scope at the end of this block, closing the channel before collection
        // starts.
        auto [tx, rx] = rt::oneshot::channel<CommandOutcome>();
        receivers.push_back(std::move(rx));
      }
    }
    // The whole Result is compared, including the error text formed from the first failure.
    EXPECT_EQ(run(collect_command_results(std::move(receivers))), c.expected);
  }
}

// A small MCP manager: configurations, clients (each with the tool list kept when it
// connected) and last connection errors, by name.
class LiveMcp final : public McpManager {
 public:
  std::map<std::string, std::vector<std::string>> offered;  // what each server lists
  std::map<std::string, GeneralError> refuse;               // connect fails with this
  std::set<std::string> close_fails;

  rt::Task<void> register_server(McpServerConfig config) override {
    std::lock_guard lock(mu_);
    // Registering a name again replaces its configuration.
    configs_[config.name] = std::move(config);
    co_return;
  }
  // Failures are checked in order: unknown name, disabled, then refused. The message is recorded
  // for get_status, and a success clears it.
  rt::Task<Result<void, GeneralError>> connect(std::string name) override {
    std::lock_guard lock(mu_);
    std::optional<GeneralError> failure;
    auto config = configs_.find(name);
    if (config == configs_.end()) {
      failure = GeneralError("MCP server not found: " + name);
    } else if (!config->second.enabled) {
      failure = GeneralError("MCP server is disabled: " + name);
    } else if (auto r = refuse.find(name); r != refuse.end()) {
      failure = r->second;
    }
    if (failure) {
      errors_[name] = failure->message();
      co_return unexpected(std::move(*failure));
    }
    // offered[name] inserts an empty list for a name with no tools, so such a server connects with
    // zero tools.
    clients_[name] = offered[name];
    errors_.erase(name);
    co_return Result<void, GeneralError>{};
  }
  rt::Task<void> refresh_tools() override { co_return; }
  rt::Task<void> disconnect_all() override {
    std::lock_guard lock(mu_);
    clients_.clear();
    co_return;
  }
  rt::Task<Result<void, GeneralError>> disconnect(std::string name) override {
    std::lock_guard lock(mu_);
    // Closing a name with no client succeeds. The client is erased before close_fails is checked,
    // so a failing close still leaves the server disconnected.
    if (clients_.erase(name) == 0) co_return Result<void, GeneralError>{};
    if (close_fails.contains(name)) co_return unexpected(GeneralError("close failed"));
    co_return Result<void, GeneralError>{};
  }
  rt::Task<std::vector<McpTool>> get_server_tools(std::string name) const override {
    std::lock_guard lock(mu_);
    std::vector<McpTool> out;
    if (auto c = clients_.find(name); c != clients_.end())
      for (const std::string& t : c->second) out.push_back(McpTool{t, {}, Value::object()});
    co_return out;
  }
  rt::Task<std::map<std::string, McpServerStatus>> get_status() const override {
    std::lock_guard lock(mu_);
    std::map<std::string, McpServerStatus> out;
    for (const auto& [name, config] : configs_) {
      // One entry per registered configuration; it shows as connected, with a tool count, only
      // while a client exists.
      McpServerStatus st{name, false, config.enabled, 0, std::nullopt};
      if (auto c = clients_.find(name); c != clients_.end()) {
        st.connected = true;
        st.tool_count = c->second.size();
      }
      if (auto e = errors_.find(name); e != errors_.end()) st.error = e->second;
      out[name] = st;
    }
    co_return out;
  }
  rt::Task<std::vector<McpServerConfig>> list_configs() const override {
    std::lock_guard lock(mu_);
    std::vector<McpServerConfig> out;
    for (const auto& [name, c] : configs_) out.push_back(c);
    co_return out;
  }
  rt::Task<McpServerTools> get_all_tools() const override { co_return McpServerTools{}; }
  std::vector<ToolHandle> wrap_tools(const std::string& server,
                                     std::vector<McpTool> tools) override {
    std::vector<ToolHandle> out;
    for (const McpTool& t : tools) {
      // A name starting with "unusable" stands for a tool the manager does not offer.
      if (t.name.starts_with("unusable")) continue;  // as a tool the manager does not offer
      out.push_back(std::make_shared<NamedTool>("mcp__" + server + "__" + t.name));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, McpServerConfig> configs_;
  std::map<std::string, std::vector<std::string>> clients_;
  std::map<std::string, std::string> errors_;
};

McpServerConfig server(const std::string& name, bool enabled = true) {
  // enabled defaults to true; "off" passes false to reach the disabled path of connect.
  return McpServerConfig{name, StdioTransportConfig{"srv", {}}, enabled, {}, {}, 60};
}

std::set<std::string> mcp_tools(const Session& s) {
  std::set<std::string> out;
  for (const std::string& n : s.tool_names())
    if (n.starts_with("mcp__")) out.insert(n);
  return out;
}

TEST(SessionMcp, AddRemoveAndStatusThroughTheManager) {
  log::CaptureSink logs;
  auto mcp = std::make_shared<LiveMcp>();
  // "a__b" produces names under the "mcp__a__" prefix, the same text prefix used for "a".
  mcp->offered = {{"a", {"t1", "t2"}}, {"a__b", {"t3"}}, {"empty", {}}, {"sticky", {"t4"}}};
  // Only the outer message reaches the error text and the status; the inner cause does not appear
  // in either.
  mcp->refuse.emplace("down", GeneralError("Failed to spawn MCP server: srv ",
                                           GeneralError("No such file or directory")));
  mcp->close_fails = {"sticky"};
  TempDir dir;
  SessionOptions options;
  options.session_id = "s-mcp";
  options.mcp_manager = mcp;
  SessionHandle s = open_session(dir.path(), nullptr, options);
  ASSERT_TRUE(s);
  EXPECT_TRUE(run(s->mcp_status()).empty());

  // Adds, each with what it gives and the MCP tools registered after it.
  using Names = std::set<std::string>;
  struct Add {
    McpServerConfig config;
    std::string expected;  // the count, or the error text
    Names tools_after;
  };
  // A failed add leaves the registered tool set as it was.
  const Add adds[] = {
      {server("a"), "2", {"mcp__a__t1", "mcp__a__t2"}},
      {server("a__b"), "1", {"mcp__a__t1", "mcp__a__t2", "mcp__a__b__t3"}},
      {server("empty"), "0", {"mcp__a__t1", "mcp__a__t2", "mcp__a__b__t3"}},
      {server("down"),
       "Tool error: down: Failed to connect MCP server: Failed to spawn MCP server: srv ",
       {"mcp__a__t1", "mcp__a__t2", "mcp__a__b__t3"}},
      {server("off", false),
       "Tool error: off: Failed to connect MCP server: MCP server is disabled: off",
       {"mcp__a__t1", "mcp__a__t2", "mcp__a__b__t3"}},
  };
  for (const Add& a : adds) {
    SCOPED_TRACE(a.config.name);
    auto got = run(s->add_mcp_server(a.config));
    EXPECT_EQ(got ? std::to_string(*got) : got.error().to_string(), a.expected);
    EXPECT_EQ(mcp_tools(*s), a.tools_after);
  }
  std::vector<uint64_t> logged_counts;
  for (const log::Event& e : logs.events()) {
    if (e.message != "MCP server added to live session") continue;
    EXPECT_EQ(e.target, kAgentApiLogTarget);
    EXPECT_EQ(*e.field("session_id"), log::FieldValue(std::string("s-mcp")));
    logged_counts.push_back(std::get<uint64_t>(*e.field("tools")));
  }
  // Only the three successful adds log, each with the count it returned.
  EXPECT_EQ(logged_counts, (std::vector<uint64_t>{2, 1, 0}));

  // Removing "a" takes the tools of "a__b" too (same prefix); the client of "a__b" stays.
  ASSERT_TRUE(run(s->remove_mcp_server("a")));
  EXPECT_EQ(mcp_tools(*s), Names{});
  // Twice, and a name never added: nothing to do, still success.
  ASSERT_TRUE(run(s->remove_mcp_server("a")));
  ASSERT_TRUE(run(s->remove_mcp_server("never")));
  std::vector<std::string> removals;
  for (const log::Event& e : logs.events()) {
    if (e.message != "MCP server removed from live session") continue;
    removals.push_back(std::get<std::string>(*e.field("server")));
  }
  EXPECT_EQ(removals, (std::vector<std::string>{"a", "a", "never"}));

  // "a" is registered but no longer connected. "a__b" keeps its client because only its tools were
  // removed. The failed servers keep their last error.
  auto status = run(s->mcp_status());
  const std::map<std::string, McpServerStatus> expected = {
      {"a", {"a", false, true, 0, std::nullopt}},
      {"a__b", {"a__b", true, true, 1, std::nullopt}},
      {"down", {"down", false, true, 0, std::string("Failed to spawn MCP server: srv ")}},
      {"empty", {"empty", true, true, 0, std::nullopt}},
      {"off", {"off", false, false, 0, std::string("MCP server is disabled: off")}},
  };
  EXPECT_EQ(status, expected);

  // A close that fails still leaves the tools unregistered, and logs no removal.
  ASSERT_TRUE(run(s->add_mcp_server(server("sticky"))));
  EXPECT_EQ(mcp_tools(*s), Names{"mcp__sticky__t4"});
  logs.clear();
  // The tools are dropped before the disconnect fails, so the error still leaves none registered.
  auto removed = run(s->remove_mcp_server("sticky"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_string(),
            "Tool error: sticky: Failed to disconnect MCP server: close failed");
  EXPECT_EQ(mcp_tools(*s), Names{});
  // The failing close logs no removal at Info.
  for (const std::string& m : messages_at(logs, log::Level::Info, kAgentApiLogTarget))
    EXPECT_NE(m, "MCP server removed from live session");
}

// The count is of the tools registered: one the manager does not offer is left out.
TEST(SessionMcp, CountsOnlyTheToolsItRegistered) {
  log::CaptureSink logs;
  auto mcp = std::make_shared<LiveMcp>();
  // "none" offers only a left-out tool, so its add succeeds with a count of zero.
  mcp->offered = {{"half", {"t5", "unusable"}}, {"none", {"unusable"}}};
  TempDir dir;
  SessionOptions options;
  options.mcp_manager = mcp;
  SessionHandle s = open_session(dir.path(), nullptr, options);
  ASSERT_TRUE(s);
  std::vector<std::size_t> counts;
  for (const char* name : {"half", "none"}) {
    auto got = run(s->add_mcp_server(server(name)));
    ASSERT_TRUE(got) << got.error().to_string();
    counts.push_back(*got);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(mcp_tools(*s), std::set<std::string>{"mcp__half__t5"});
  std::vector<uint64_t> logged;
  for (const log::Event& e : logs.events()) {
    if (e.message == "MCP server added to live session")
      logged.push_back(std::get<uint64_t>(*e.field("tools")));
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 0}));
}

TEST(SessionMcp, WithoutAManager) {
  TempDir dir;
  AgentServices no_client;
  // The factory returns a null handle, so the session has no manager.
  no_client.make_mcp_manager = [] { return McpManagerHandle{}; };
  SessionHandle s = open_session(dir.path(), nullptr, {}, std::move(no_client));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->mcp_manager());
  auto added = run(s->add_mcp_server(server("a")));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(),
            "Tool error: a: Failed to connect MCP server: no MCP client is available");
  // Removal still succeeds: the prefix unregister runs and the disconnect is skipped.
  EXPECT_TRUE(run(s->remove_mcp_server("a")));
  EXPECT_TRUE(run(s->mcp_status()).empty());
  EXPECT_TRUE(mcp_tools(*s).empty());
}

TEST(SessionHooks, HooksAndHandlersAreSeparateEntries) {
  TempDir dir;
  SessionHandle s = open_session(dir.path(), nullptr);
  ASSERT_TRUE(s);
  const HookEngine& engine = *s->hook_engine();
  EXPECT_EQ(s->hook_count(), 0u);

  auto handler = make_hook_handler([](const HookEvent&) { return HookResponse{}; });
  // A handler alone is not counted.
  s->register_hook_handler("h1", handler);
  EXPECT_EQ(s->hook_count(), 0u);
  EXPECT_EQ(engine.handler_count(), 1u);

  s->register_hook(Hook("h1", HookEventType::PreToolUse));
  // Under the same id: replaced, and the handler stays.
  Hook replacement("h1", HookEventType::PostToolUse, HookConfig{5, 100, true, 2});
  s->register_hook(replacement);
  EXPECT_EQ(s->hook_count(), 1u);
  EXPECT_EQ(engine.handler_count(), 1u);

  // Unknown ids are a no-op for both hooks and handlers.
  EXPECT_EQ(s->unregister_hook("unknown"), std::nullopt);
  s->unregister_hook_handler("unknown");
  EXPECT_EQ(s->hook_count(), 1u);
  EXPECT_EQ(engine.handler_count(), 1u);

  s->unregister_hook_handler("h1");
  EXPECT_EQ(engine.handler_count(), 0u);
  // Unregistering returns the hook that was stored, which is the replacement.
  EXPECT_EQ(s->unregister_hook("h1"), replacement);
  EXPECT_EQ(s->hook_count(), 0u);
}

TEST(SessionAccessors, ToolNamesFollowTheLiveRegistry) {
  TempDir dir;
  SessionHandle s = open_session(dir.path(), nullptr);
  ASSERT_TRUE(s);
  const std::vector<std::string> names = s->tool_names();
  // No model client here, so no agentic tools (agentic_parse needs one).
  const std::set<std::string> builtin = {
      "read", "write", "edit", "patch", "bash", "grep", "glob", "git_worktree", "ls", "batch",
      "web_fetch", "web_search", "task", "parallel_task", "run_team", "Skill"};
  // Comparing the set and the size together shows each built-in name appears exactly once.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), builtin);
  EXPECT_EQ(names.size(), builtin.size());

  // Added after the session was built, the tool still shows up because tool_names reads the live
  // registry on each call.
  s->tool_executor()->register_dynamic_tool(std::make_shared<NamedTool>("late"));
  const std::vector<std::string> after = s->tool_names();
  EXPECT_EQ(std::count(after.begin(), after.end(), "late"), 1);
}

}  // namespace
}  // namespace ovrin::code
