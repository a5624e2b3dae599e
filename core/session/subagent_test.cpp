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
#include "core/session/subagent_test_support.hpp"
#include "core/tools/executor.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;
using namespace subagent_testing;
using json::Value;
using rt::testing::eventually;
using rt::testing::run;

// The same answers unstreamed, for runs without an event channel.
Value plain_message(Value content, const std::string& stop) {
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

// Records the session ids of the hook events it sees.
class SeenHooks final : public HookExecutor {
 public:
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

class Subagents : public ProviderAgentTest {
 protected:
  void SetUp() override {
    ProviderAgentTest::SetUp();
    dir_.write("ws/a.txt", "alpha\n");
    ws_ = (dir_.path() / "ws").string();
  }
  void script(std::vector<Value> replies) const { fake_->script(Value(std::move(replies))); }
  Value requests() const { return fake_->requests(); }
  DirectToolResult task(const SessionHandle& s, const std::string& agent,
                        const std::string& prompt) {
    auto r = run(s->tool("task", Value::object({{"agent", agent},
                                                {"description", "look"},
                                                {"prompt", prompt},
                                                {"permissive", true}})));
    EXPECT_TRUE(r);
    return r ? *r : DirectToolResult{};
  }

  TempDir dir_;
};

TEST_F(Subagents, TaskRunsAFreshLoopOfTheAgentType) {
  SessionHandle s = open(SessionOptions().with_permissive());
  ASSERT_TRUE(s);
  std::vector<std::string> names = s->tool_names();
  for (const char* t : {"task", "parallel_task", "run_team"})
    EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;

  // The parent's model delegates; the sub-agent answers; the parent answers last.
  rt::broadcast::Receiver<AgentEvent> events = s->subscribe_events();
  script({calls("task", Value::object({{"agent", "explore"},
                                        {"description", "look"},
                                        {"prompt", "find things"}})),
          answer("found it"), answer("parent done")});
  auto sent = run(s->send("delegate"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->text, "parent done");

  ASSERT_EQ(requests().size(), 3u);
  const Value request = requests()[1];
  std::vector<std::string> builtins;
  for (const ToolDefinition& d : ToolExecutor::create(ws_)->registry()->definitions())
    builtins.push_back(d.name);
  std::vector<std::string> offered = offered_tools(request);
  std::sort(offered.begin(), offered.end());
  std::sort(builtins.begin(), builtins.end());
  EXPECT_EQ(offered, builtins);
  const Value body = body_of(request);
  const std::string system = json::to_string(body["system"]);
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
      tags.clear();
      start_parent = start->parent_session_id;
      EXPECT_EQ(start->session_id, "subagent-" + start->task_id);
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
  EXPECT_EQ(tags[tags.size() - 2], "agent_end");  // forwarded events precede the end
  EXPECT_EQ(start_parent, s->session_id());
  EXPECT_EQ(end_output, "found it");
}

TEST_F(Subagents, TheSubAgentOffersAndCallsTheSessionsMcpTools) {
  auto manager = std::make_shared<FakeMcpManager>();
  manager->offered = {{"srv", {"echo"}}};
  manager->add_config("srv");
  ASSERT_TRUE(run(manager->connect("srv")));
  // An agent whose own rules let it use the server's tool.
  dir_.write("agents/mcp-user.md",
             "---\nname: mcp-user\ndescription: uses MCP\nmode: subagent\n"
             "permissions:\n  allow: [mcp__srv__echo]\n---\nUse the tools.\n");
  SessionOptions options = SessionOptions().with_permissive();
  options.mcp_manager = manager;
  options.agent_dirs.emplace_back(dir_.path() / "agents");
  SessionHandle s = open(std::move(options));
  ASSERT_TRUE(s);
  script({calls("task", Value::object({{"agent", "mcp-user"},
                                        {"description", "mcp"},
                                        {"prompt", "use the tool"}})),
          calls("mcp__srv__echo", Value::object({{"text", "hi"}})), answer("sub done"),
          answer("parent done")});
  auto sent = run(s->send("delegate"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->text, "parent done");

  ASSERT_EQ(requests().size(), 4u);
  std::vector<std::string> expected;
  for (const ToolDefinition& d : ToolExecutor::create(ws_)->registry()->definitions())
    expected.push_back(d.name);
  EXPECT_EQ(expected.size(), 12u);
  expected.push_back("mcp__srv__echo");
  std::sort(expected.begin(), expected.end());
  for (std::size_t i : {1, 2}) {
    std::vector<std::string> offered = offered_tools(requests()[i]);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, expected) << i;
  }
  EXPECT_EQ(manager->tool_calls(), std::vector<std::string>{"mcp__srv__echo {\"text\":\"hi\"}"});
  EXPECT_NE(last_tool_result(requests()[2]).find("mcp__srv__echo answered {\"text\":\"hi\"}"),
            std::string::npos);
  EXPECT_NE(last_tool_result(requests()[3]).find("sub done"), std::string::npos);
}

TEST_F(Subagents, TheParentsGuardsHoldForTheSubAgent) {
  struct Case {
    std::string name;
    PermissionCheckerHandle checker;
    std::string agent;
    Value call;
    std::string expected_in_result;
  };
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
    fake_->reset();
    auto hooks = std::make_shared<SeenHooks>();
    SessionOptions options;
    options.permission_checker = c.checker;
    options.hook_executor = hooks;
    SessionHandle s = open(std::move(options));
    ASSERT_TRUE(s);
    script({c.call, plain_answer("done")});
    DirectToolResult out = task(s, c.agent, "go");
    EXPECT_EQ(out.output, "done");
    ASSERT_EQ(requests().size(), 2u);
    const std::string result = last_tool_result(requests()[1]);
    EXPECT_NE(result.find(c.expected_in_result), std::string::npos) << result;
    std::vector<std::string> ids = hooks->ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(ids.front().starts_with("subagent-task-")) << ids.front();
  }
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
  EXPECT_TRUE(eventually([&] { return ::kill(shell, 0) != 0; }));
  EXPECT_EQ(requests().size(), 2u);
  (void)events;
}

TEST_F(Subagents, OrchestratorChildSessionsOnTheAgent) {
  AgentOrchestrator o(agent_child_sessions(agent_));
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
  config.permissive = true;
  SubAgentHandle h = run(o.spawn_subagent(config)).value();
  const std::filesystem::path pid_file = std::filesystem::path(ws_) / "child.txt";
  int shell = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> shell) && shell > 0;
  }));
  ASSERT_TRUE(run(o.send_control(h.id(), signal::Cancel{})));
  auto waited = run(h.wait());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "SubAgent was cancelled");
  EXPECT_TRUE(eventually([&] { return ::kill(shell, 0) != 0; }));
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace ovrin::code
