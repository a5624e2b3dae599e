// The sub-agent tools of a live session end to end: the fake provider serves both the parent's
// and the sub-agents' model calls over loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/orchestrator/orchestrator.hpp"
#include "core/session/agent.hpp"
#include "core/session/agent_orchestration.hpp"
#include "core/session/session.hpp"
#include "core/session/setup_test_support.hpp"
#include "core/tools/executor.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/test_support.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;
using json::Value;
using ovrin::testing::FakeProvider;
using rt::testing::eventually;
using rt::testing::run;

// Builds one server-sent-events frame; its event name is the payload's type field.
std::string event_text(const Value& data) {
  return "event: " + data["type"].as_string() + "\ndata: " + json::to_string(data) + "\n\n";
}

// A fake provider rule that generates an Anthropic-format streamed reply of `text` in one delta.
Value answer(const std::string& text) {
  return Value::object(
      {{"generate", Value::object({{"format", "anthropic"}, {"deltas", 1}, {"text", text}})}});
}

// One streamed call of `tool` with `args`.
Value calls(const std::string& tool, const Value& args) {
  const Value usage = Value::object({{"input_tokens", 3}, {"output_tokens", 1}});
  // The Anthropic stream of one tool call: the whole argument object goes as a single
  // input_json_delta of serialized JSON, and the stop reason is tool_use.
  std::vector<Value> events = {
      Value::object({{"type", "message_start"},
                     {"message", Value::object({{"id", "m"}, {"type", "message"},
                                                {"role", "assistant"}, {"model", "fake"},
                                                {"content", Value::array()},
                                                {"stop_reason", nullptr}, {"usage", usage}})}}),
      Value::object({{"type", "content_block_start"}, {"index", 0},
                     {"content_block", Value::object({{"type", "tool_use"}, {"id", "call_1"},
                                                      {"name", tool},
                                                      {"input", Value::object()}})}}),
      Value::object({{"type", "content_block_delta"}, {"index", 0},
                     {"delta", Value::object({{"type", "input_json_delta"},
                                              {"partial_json", json::to_string(args)}})}}),
      Value::object({{"type", "content_block_stop"}, {"index", 0}}),
      Value::object({{"type", "message_delta"},
                     {"delta", Value::object({{"stop_reason", "tool_use"}})},
                     {"usage", Value::object({{"output_tokens", 2}})}}),
      Value::object({{"type", "message_stop"}})};
  std::vector<Value> chunks;
  // Each event becomes one preformatted chunk the fake provider sends in order.
  for (const Value& e : events) chunks.emplace_back(event_text(e));
  return Value::object({{"chunks", Value(std::move(chunks))}});
}

// The same answers unstreamed, for runs without an event channel.
Value plain_message(Value content, const std::string& stop) {
  // Uses the same fixed id, model and usage as the streamed form, and is returned as a whole JSON
  // body instead of chunks.
  Value message = Value::object(
      {{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"model", "fake"},
       {"content", std::move(content)}, {"stop_reason", stop},
       {"usage", Value::object({{"input_tokens", 3}, {"output_tokens", 1}})}});
  return Value::object({{"body", json::to_string(message)}});
}
Value plain_answer(const std::string& text) {
  return plain_message(Value::array({Value::object({{"type", "text"}, {"text", text}})}),
                       "end_turn");
}
Value plain_call(const std::string& tool, const Value& args) {
  return plain_message(Value::array({Value::object(
                           {{"type", "tool_use"}, {"id", "call_1"}, {"name", tool},
                            {"input", args}})}),
                       "tool_use");
}

std::vector<std::string> offered_tools(const Value& request) {
  std::vector<std::string> out;
  const Value body = body_of(request);
  // Reads the tool names from the request body the model received.
  for (const Value& t : body["tools"].as_array()) out.push_back(t["name"].as_string());
  return out;
}

// The text of the last tool result the request carries.
std::string last_tool_result(const Value& request) {
  std::string out;
  const Value body = body_of(request);
  for (const Value& m : body["messages"].as_array()) {
    // String contents hold no blocks; only array contents can carry tool_result blocks.
    if (!m["content"].is_array()) continue;
    for (const Value& block : m["content"].as_array()) {
      if (block["type"].as_string() != "tool_result") continue;
      // Every match overwrites out, so the last tool result in the conversation wins; non-string
      // content is returned as serialized JSON.
      out = block["content"].is_string() ? block["content"].as_string()
                                         : json::to_string(block["content"]);
    }
  }
  return out;
}

// Records the session ids of the hook events it sees.
class SeenHooks final : public HookExecutor {
 public:
  // The lock is needed because hooks may fire from concurrent runs; the members are mutable
  // because fire is const.
  rt::Task<HookResult> fire(const HookEvent& event) const override {
    std::lock_guard lock(mu_);
    ids_.emplace_back(event.session_id());
    co_return HookResult::continue_();
  }
  std::string debug_text() const override { return "SeenHooks"; }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> ids_;
};

class Subagents : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace(FakeProvider::start());
    auto agent = Agent::create_blocking(fake_model_hcl(fake_->base_url()));
    ASSERT_TRUE(agent) << agent.error().to_string();
    agent_ = *agent;
    // Gives the workspace a real file, so the "ws" directory exists before any session opens on
    // it.
    dir_.write("ws/a.txt", "alpha\n");
    ws_ = (dir_.path() / "ws").string();
  }

  SessionHandle open(SessionOptions options = {}) {
    std::optional<Result<SessionHandle, CodeError>> s;
    // The session is opened on a plain thread rather than on the test's runtime.
    on_plain_thread([&] { s.emplace(agent_->session(ws_, std::move(options))); });
    EXPECT_TRUE(*s);
    return *s ? **s : nullptr;
  }
  void script(std::vector<Value> replies) const { fake_->script(Value(std::move(replies))); }
  Value requests() const { return fake_->requests(); }
  DirectToolResult task(const SessionHandle& s, const std::string& agent,
                        const std::string& prompt) {
    // Calls the task tool directly with no event channel; replies for it must therefore be the
    // plain, unstreamed kind.
    auto r = run(s->tool("task", Value::object({{"agent", agent},
                                                {"description", "look"},
                                                {"prompt", prompt},
                                                {"permissive", true}})));
    EXPECT_TRUE(r);
    return r ? *r : DirectToolResult{};
  }

  std::optional<FakeProvider> fake_;
  TempDir dir_;
  std::string ws_;
  AgentHandle agent_;
};

TEST_F(Subagents, TaskRunsAFreshLoopOfTheAgentType) {
  SessionHandle s = open(SessionOptions().with_permissive());
  ASSERT_TRUE(s);
  std::vector<std::string> names = s->tool_names();
  for (const char* t : {"task", "parallel_task", "run_team"})
    EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;

  // The parent's model delegates; the sub-agent answers; the parent answers last.
  rt::broadcast::Receiver<AgentEvent> events = s->subscribe_events();
  // The replies are used in order: the parent's tool call, the sub-agent's answer, then the
  // parent's final answer.
  script({calls("task", Value::object({{"agent", "explore"},
                                        {"description", "look"},
                                        {"prompt", "find things"}})),
          answer("found it"), answer("parent done")});
  auto sent = run(s->send("delegate"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->text, "parent done");

  // Exactly three model calls: the parent, the sub-agent, and the parent again carrying the tool
  // result.
  ASSERT_EQ(requests().size(), 3u);
  const Value request = requests()[1];
  std::vector<std::string> builtins;
  for (const ToolDefinition& d : ToolExecutor::create(ws_)->registry()->definitions())
    builtins.push_back(d.name);
  std::vector<std::string> offered = offered_tools(request);
  std::sort(offered.begin(), offered.end());
  std::sort(builtins.begin(), builtins.end());
  // The sub-agent is offered exactly a fresh executor's built-in tools, so the task, parallel_task
  // and run_team tools are absent.
  EXPECT_EQ(offered, builtins);
  const Value body = body_of(request);
  const std::string system = json::to_string(body["system"]);
  // The \r\n is escaped because the system field is compared in its serialized JSON form.
  EXPECT_NE(system.find("You are an exploration agent focused on understanding codebases.\\r\\n"),
            std::string::npos);
  EXPECT_NE(last_tool_result(requests()[2]).find("found it"), std::string::npos);

  std::vector<std::string> tags;
  std::string start_parent = "unset";
  std::string end_output;
  for (;;) {
    auto e = run(events.recv());
    ASSERT_TRUE(e);
    if (auto* start = std::get_if<agent_events::SubagentStart>(&*e)) {
      // Clearing at each start keeps only the tags from this sub-agent's start onward.
      tags.clear();
      start_parent = start->parent_session_id;
      EXPECT_EQ(start->session_id, "subagent-" + start->task_id);
      // 41 is "task-" plus a 36-character UUID.
      EXPECT_EQ(start->task_id.size(), 41u);
    }
    tags.emplace_back(e->tag());
    if (auto* end = std::get_if<agent_events::SubagentEnd>(&*e)) {
      end_output = end->output;
      break;
    }
  }
  EXPECT_EQ(tags.front(), "subagent_start");
  EXPECT_NE(std::find(tags.begin(), tags.end(), "text_delta"), tags.end());
  // The loop's own agent_end arrives just before SubagentEnd, showing forwarded events precede the
  // end.
  EXPECT_EQ(tags[tags.size() - 2], "agent_end");  // forwarded events precede the end
  EXPECT_EQ(start_parent, s->session_id());
  EXPECT_EQ(end_output, "found it");
}

TEST_F(Subagents, TheParentsGuardsHoldForTheSubAgent) {
  struct Case {
    std::string name;
    PermissionCheckerHandle checker;
    std::string agent;
    Value call;
    std::string expected_in_result;
  };
  // A permissive policy with bash denied, to show that the parent's deny beats the call's
  // permissive flag.
  PermissionPolicy no_bash = PermissionPolicy::permissive();
  no_bash.with_deny("bash");
  const std::vector<Case> cases = {
      {"parent deny wins over permissive", make_permission_checker(no_bash), "general",
       plain_call("bash", Value::object({{"command", "echo hi"}})), "denied"},
      {"no parent policy: permissive is not granted", nullptr, "general",
       plain_call("bash", Value::object({{"command", "echo hi"}})), "requires confirmation"},
      {"the definition's guard narrows", make_permission_checker(PermissionPolicy::permissive()),
       "explore", plain_call("write", Value::object({{"file_path", "b.txt"}, {"content", "x"}})),
       "write"},
      {"allowed runs", make_permission_checker(PermissionPolicy::permissive()), "general",
       plain_call("bash", Value::object({{"command", "echo sub-ran"}})), "sub-ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded requests and script, so the request counts below cover this case only.
    fake_->reset();
    auto hooks = std::make_shared<SeenHooks>();
    SessionOptions options;
    options.permission_checker = c.checker;
    options.hook_executor = hooks;
    SessionHandle s = open(std::move(options));
    ASSERT_TRUE(s);
    // Plain replies, because a direct tool call has no event channel to stream to.
    script({c.call, plain_answer("done")});
    DirectToolResult out = task(s, c.agent, "go");
    // The sub-agent answers "done" even when its call is refused, because a refusal comes back to
    // its model as a tool result.
    EXPECT_EQ(out.output, "done");
    ASSERT_EQ(requests().size(), 2u);
    const std::string result = last_tool_result(requests()[1]);
    EXPECT_NE(result.find(c.expected_in_result), std::string::npos) << result;
    std::vector<std::string> ids = hooks->ids();
    ASSERT_FALSE(ids.empty());
    // The first hook event comes from the sub-agent's own session, which shows the parent's hooks
    // run for it.
    EXPECT_TRUE(ids.front().starts_with("subagent-task-")) << ids.front();
  }
  // The explore definition's guard refused the write, so no case left the file behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ws_) / "b.txt"));
}

TEST_F(Subagents, CancellingTheParentRunEndsTheSubAgentsCommand) {
  SessionHandle s = open(SessionOptions().with_permissive());
  ASSERT_TRUE(s);
  rt::broadcast::Receiver<AgentEvent> events = s->subscribe_events();
  script({calls("task", Value::object({{"agent", "general"},
                                        {"description", "wait"},
                                        {"prompt", "sleep"}})),
          calls("bash", Value::object({{"command", "echo $$ > pid.txt; sleep 100"}}))});
  auto stream = run(s->stream("go"));
  ASSERT_TRUE(stream);
  const std::filesystem::path pid_file = std::filesystem::path(ws_) / "pid.txt";
  // Waits until the pid file holds a positive number, which means the command is running.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    int pid = 0;
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  int shell = 0;
  std::ifstream(pid_file) >> shell;
  ASSERT_TRUE(run(s->cancel()));
  // The stream ends (well before the command would have), the shell is gone, nothing more
  // was asked of the model.
  for (;;) {
    auto e = run(stream->events.recv());
    if (!e) break;
  }
  // kill with signal 0 fails once the shell process no longer exists.
  EXPECT_TRUE(eventually([&] { return ::kill(shell, 0) != 0; }));
  // One parent and one sub-agent request; the cancelled sub-agent asked nothing further.
  EXPECT_EQ(requests().size(), 2u);
  (void)events;
}

TEST_F(Subagents, OrchestratorChildSessionsOnTheAgent) {
  AgentOrchestrator o(agent_child_sessions(agent_));
  // One reply is enough, because the child session streams its answer as its whole run.
  script({answer("child answer")});  // a child session streams
  SubAgentConfig config = SubAgentConfig::make("general", "do it");
  config.workspace = ws_;
  SubAgentHandle h = run(o.spawn_subagent(config)).value();
  auto out = run(h.wait());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "child answer");
}

TEST_F(Subagents, OrchestratorCancelEndsTheChildsCommand) {
  AgentOrchestrator o(agent_child_sessions(agent_));
  script({calls("bash", Value::object({{"command", "echo $$ > child.txt; sleep 100"}}))});
  SubAgentConfig config = SubAgentConfig::make("general", "wait");
  config.workspace = ws_;
  // Without permissive, the child's bash call would wait on a confirmation and never start.
  config.permissive = true;
  SubAgentHandle h = run(o.spawn_subagent(config)).value();
  const std::filesystem::path pid_file = std::filesystem::path(ws_) / "child.txt";
  int shell = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> shell) && shell > 0;
  }));
  // The cancel is sent only after the pid file exists, so it lands while the command sleeps.
  ASSERT_TRUE(run(o.send_control(h.id(), signal::Cancel{})));
  auto waited = run(h.wait());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "SubAgent was cancelled");
  EXPECT_TRUE(eventually([&] { return ::kill(shell, 0) != 0; }));
  // Only the child's single model call was made; after the cancel, nothing more was asked.
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace ovrin::code
