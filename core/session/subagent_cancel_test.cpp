// Sub-agent runs cancelled, or failed by the provider, at each step of their work - before a
// model call, in the middle of a streamed reply, while a bash command sleeps - for the task,
// parallel_task and run_team tools and for the orchestrator, and background runs ending with
// their session. Each run must end the right way soon after, kill its command's process group
// and ask the provider nothing more.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/orchestrator/orchestrator.hpp"
#include "core/session/agent.hpp"
#include "core/session/agent_orchestration.hpp"
#include "core/session/session.hpp"
#include "core/session/setup_test_support.hpp"
#include "core/session/subagent_test_support.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;
using namespace subagent_testing;
using json::Value;
using rt::testing::run;

// How soon a run must end once it was cancelled or its provider failed.
constexpr std::chrono::milliseconds kEnd{1000};
constexpr std::string_view kParentPrompt = "delegate";

// Where in a sub-agent's work the cancel or the failure comes.
enum class At {
  BeforeModelCall,   // cancel while the first model call waits in its hook
  MidStream,         // cancel with the second reply's body half sent
  InBash,            // cancel while the first step's command sleeps
  ResetBeforeEvent,  // every reply of the first call reset right after its head
  ResetMidStream,    // the second call's replies reset part-way
};

bool cancels(At at) {
  switch (at) {
    case At::BeforeModelCall:
    case At::MidStream:
    case At::InBash:
      return true;
    case At::ResetBeforeEvent:
    case At::ResetMidStream:
      return false;
  }
  return false;
}

std::string pid_file(const std::string& prompt) { return prompt + ".pid"; }

// The provider's rules for the sub-agent asked `prompt`, and the requests it then makes. A
// failed streamed call is tried once more before the run gives up.
std::vector<Value> rules_for(At at, const std::string& prompt) {
  switch (at) {
    case At::BeforeModelCall:
      return {rule(prompt, answer("never"))};
    case At::MidStream:
      return {rule(prompt, bash_call("echo one"), 1), rule(prompt, hanging_answer())};
    case At::InBash:
      return {rule(prompt,
                   bash_call("sleep 100 & echo $$ > '" + pid_file(prompt) + "'; wait"), 1)};
    case At::ResetBeforeEvent:
      return {rule(prompt, reset_answer(0))};
    case At::ResetMidStream:
      return {rule(prompt, bash_call("echo one"), 1), rule(prompt, reset_answer(3))};
  }
  return {};
}

std::size_t requests_for(At at) {
  switch (at) {
    case At::BeforeModelCall:
      return 0;
    case At::MidStream:
      return 2;
    case At::InBash:
      return 1;
    case At::ResetBeforeEvent:
      return 2;
    case At::ResetMidStream:
      return 3;
  }
  return 0;
}

rt::Task<std::vector<AgentEvent>> drain(rt::mpsc::Receiver<AgentEvent> events) {
  std::vector<AgentEvent> out;
  for (;;) {
    Result<AgentEvent, rt::RecvError> e = co_await events.recv();
    if (!e) co_return out;
    out.push_back(std::move(*e));
  }
}

// Waits until `pred` holds, at most `deadline`.
template <class Pred>
bool within(std::chrono::milliseconds deadline, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Fires `first`, then `second`.
class Sequenced final : public HookExecutor {
 public:
  Sequenced(HookExecutorHandle first, HookExecutorHandle second)
      : first_(std::move(first)), second_(std::move(second)) {}
  rt::Task<HookResult> fire(const HookEvent& event) const override {
    HookResult answer = co_await first_->fire(event);
    if (answer.kind == HookResult::Kind::Block || !second_) co_return answer;
    co_return co_await second_->fire(event);
  }
  std::string debug_text() const override { return "Sequenced"; }

 private:
  HookExecutorHandle first_;
  HookExecutorHandle second_;
};

// Child sessions on the agent whose hooks run `hold` before the orchestrator's own.
class HeldChildSessions final : public ChildSessionFactory {
 public:
  HeldChildSessions(ChildSessionFactoryHandle inner, HookExecutorHandle hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  rt::Task<Result<ChildSessionHandle, CodeError>> open(
      ChildSessionRequest request) const override {
    request.hook_executor = std::make_shared<Sequenced>(hold_, request.hook_executor);
    co_return co_await inner_->open(std::move(request));
  }

 private:
  ChildSessionFactoryHandle inner_;
  HookExecutorHandle hold_;
};

class SubagentEnds : public ProviderAgentTest {
 protected:
  // A fresh workspace and provider state for one row.
  void begin_row() {
    fake_->reset();
    row_dir_.emplace();
    ws_ = row_dir_->path().string();
  }

  SessionHandle open_with(HookExecutorHandle hooks) {
    SessionOptions options = SessionOptions().with_permissive();
    options.hook_executor = std::move(hooks);
    return open(std::move(options));
  }

  // The indices of the recorded requests whose last user text holds `text`.
  std::vector<std::size_t> requests_asking(const std::string& text) const {
    std::vector<std::size_t> out;
    const Value all = fake_->requests();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (last_user_text(all[i]).find(text) != std::string::npos) out.push_back(i);
    return out;
  }

  // Waits for the point of `at` in the sub-agents asked `prompts`, then cancels with `cancel`
  // (for a cancelling row). Returns the process groups of their commands.
  std::vector<int> reach_and_cancel(At at, const std::vector<std::string>& prompts,
                                    const HoldModelCalls& hold,
                                    rt::broadcast::Receiver<AgentEvent>* deltas,
                                    const std::function<void()>& cancel) {
    std::vector<int> groups;
    switch (at) {
      case At::BeforeModelCall:
        EXPECT_TRUE(hold.entered.wait());
        break;
      case At::MidStream: {
        std::size_t seen = 0;
        while (seen < prompts.size()) {
          std::optional<AgentEvent> e = next_event(deltas);
          if (!e) {
            ADD_FAILURE() << "no partial reply";
            return groups;
          }
          auto* delta = std::get_if<agent_events::TextDelta>(&*e);
          if (delta && delta->text == "partial") ++seen;
        }
        break;
      }
      case At::InBash:
        for (const std::string& p : prompts) {
          const int shell = written_pid((std::filesystem::path(ws_) / pid_file(p)).string());
          EXPECT_GT(shell, 0) << p;
          groups.push_back(process_group(shell));
          EXPECT_GT(groups.back(), 0);
        }
        break;
      case At::ResetBeforeEvent:
      case At::ResetMidStream:
        return groups;
    }
    cancel();
    return groups;
  }

  // What every row shows once its run has ended: the commands' groups are gone, and each
  // sub-agent asked exactly what its row says (nothing after the end); a hanging reply's
  // connection was closed.
  void expect_quiet(At at, const std::vector<std::string>& prompts,
                    const std::vector<int>& groups) {
    for (int g : groups) EXPECT_TRUE(within(kEnd, [g] { return !group_alive(g); })) << g;
    for (const std::string& p : prompts) {
      const std::vector<std::size_t> asked = requests_asking(p);
      EXPECT_EQ(asked.size(), requests_for(at)) << p;
      if (at == At::MidStream && !asked.empty()) {
        EXPECT_TRUE(fake_->wait_client_gone(asked.back(), std::chrono::seconds(5))) << p;
      }
    }
  }

  std::optional<AgentEvent> next_event(rt::broadcast::Receiver<AgentEvent>* events) {
    for (;;) {
      auto e = run_within(std::chrono::seconds(30), events->recv());
      if (!e) return std::nullopt;
      if (*e) return std::move(**e);
      if (e->error().kind != rt::BroadcastErrorKind::lagged) return std::nullopt;
    }
  }

  struct ParentEnd {
    std::optional<std::vector<AgentEvent>> events;  // nothing: not ended in time
    std::string tool_result;                        // what the parent's next call carried
  };

  // Runs the parent's stream that calls `tool` with `args`, with sub-agents asked `prompts`
  // (whose rules are set) stopped at `at`; the parent answers "parent done" after the tool. A
  // failed run must end within `failed_end` of its last request.
  ParentEnd run_parent(const std::string& tool, const Value& args, At at,
                       const std::vector<std::string>& prompts, std::vector<int>* groups,
                       std::chrono::milliseconds failed_end = kEnd) {
    auto hold = std::make_shared<HoldModelCalls>("subagent-", at == At::BeforeModelCall
                                                                   ? prompts.size()
                                                                   : 1);
    SessionHandle s = open_with(at == At::BeforeModelCall ? hold : nullptr);
    if (!s) return {};
    rt::broadcast::Receiver<AgentEvent> events = s->subscribe_events();
    fake_->script(Value::array({calls(tool, args), answer("parent done")}));
    auto stream = run(s->stream(std::string(kParentPrompt)));
    if (!stream) {
      ADD_FAILURE() << stream.error().to_string();
      return {};
    }
    *groups = reach_and_cancel(at, prompts, *hold, &events, [&] {
      EXPECT_TRUE(run(s->cancel()));
      hold->release.cancel();
    });
    if (!cancels(at)) {
      // From the last failing request on.
      for (const std::string& p : prompts) {
        EXPECT_TRUE(rt::testing::eventually(
            [&] { return requests_asking(p).size() >= requests_for(at); }))
            << p;
      }
    }
    ParentEnd end;
    end.events = run_within(cancels(at) ? kEnd : failed_end, drain(std::move(stream->events)));
    hold->release.cancel();
    if (!cancels(at)) {
      const std::vector<std::size_t> parent = requests_asking(std::string(kParentPrompt));
      if (parent.size() == 2) end.tool_result = last_tool_result(fake_->requests()[parent[1]]);
    }
    return end;
  }

  // The right end of a parent run: cancelled, or answered after the tool with `expected` texts
  // in its result.
  void expect_parent_end(const ParentEnd& end, At at,
                         const std::vector<std::string>& expected) const {
    ASSERT_TRUE(end.events) << "the parent run did not end in time";
    ASSERT_FALSE(end.events->empty());
    const AgentEvent& last = end.events->back();
    const std::size_t parent = requests_asking(std::string(kParentPrompt)).size();
    if (cancels(at)) {
      const auto* error = std::get_if<agent_events::Error>(&last);
      ASSERT_NE(error, nullptr) << last.tag();
      EXPECT_EQ(error->message, kCancelledByUser);
      EXPECT_EQ(parent, 1u);
      return;
    }
    EXPECT_EQ(last.tag(), "agent_end");
    EXPECT_EQ(parent, 2u);
    for (const std::string& text : expected)
      EXPECT_NE(end.tool_result.find(text), std::string::npos) << text << "\n" << end.tool_result;
  }

  void set_rules(const std::vector<Value>& rules) const { fake_->rules(Value(rules)); }

  std::optional<TempDir> row_dir_;
};

constexpr std::string_view kFailedCall = "Task failed: LLM circuit breaker triggered";

const std::vector<std::pair<std::string, At>>& rows() {
  static const std::vector<std::pair<std::string, At>> all = {
      {"cancel before the model call", At::BeforeModelCall},
      {"cancel mid-stream at step 2", At::MidStream},
      {"cancel during bash sleep 100", At::InBash},
      {"reset before an event at step 1", At::ResetBeforeEvent},
      {"reset mid-stream at step 2", At::ResetMidStream},
  };
  return all;
}

TEST_F(SubagentEnds, Task) {
  for (const auto& [name, at] : rows()) {
    SCOPED_TRACE(name);
    begin_row();
    set_rules(rules_for(at, "sub-A"));
    std::vector<int> groups;
    ParentEnd end = run_parent(
        "task",
        Value::object({{"agent", "general"}, {"description", "a"}, {"prompt", "sub-A"}}), at,
        {"sub-A"}, &groups);
    expect_parent_end(end, at, {std::string(kFailedCall)});
    expect_quiet(at, {"sub-A"}, groups);
  }
}

TEST_F(SubagentEnds, ParallelTask) {
  const Value args = Value::object(
      {{"tasks",
        Value::array({Value::object({{"agent", "general"}, {"description", "a"},
                                     {"prompt", "sub-A"}}),
                      Value::object({{"agent", "general"}, {"description", "b"},
                                     {"prompt", "sub-B"}})})}});
  for (const auto& [name, at] : rows()) {
    SCOPED_TRACE(name);
    begin_row();
    // Cancelled, both stop at the same point; failing, only the first fails.
    std::vector<std::string> stopped = {"sub-A"};
    std::vector<Value> rules = rules_for(at, "sub-A");
    if (cancels(at)) {
      stopped.push_back("sub-B");
      for (Value& r : rules_for(at, "sub-B")) rules.push_back(std::move(r));
    } else {
      rules.push_back(rule("sub-B", answer("B done")));
    }
    set_rules(rules);
    std::vector<int> groups;
    ParentEnd end = run_parent("parallel_task", args, at, stopped, &groups);
    expect_parent_end(end, at,
                      {"--- Task 1 (general) [ERR] ---\n" + std::string(kFailedCall),
                       "--- Task 2 (general) [OK] ---\nB done"});
    expect_quiet(at, stopped, groups);
    if (!cancels(at)) {
      EXPECT_EQ(requests_asking("sub-B").size(), 1u);
    }
  }
}

TEST_F(SubagentEnds, RunTeam) {
  const std::string lead = "You are the lead agent in a team. Your goal is: ship it\r\n";
  const std::string review = "Review the following completed task";
  const std::string note = "write the note";  // the worker's task, also named in its review
  const Value tasks = answer("{\"tasks\": [\"write the note\"]}");
  // Members are told apart by their prompts; a review names its task too, so it comes first.
  auto stop = [](const std::string& member, At at, std::vector<Value> others) {
    std::vector<Value> rules = rules_for(at, member);
    for (Value& r : others) rules.push_back(std::move(r));
    return rules;
  };
  struct Row {
    std::string name;
    At at;
    std::string stopped;  // the prompt text of the member the row stops
    std::vector<Value> rules;
    std::vector<std::string> expected;
    std::size_t lead_asked, note_asked, review_asked;
  };
  const std::vector<Row> team_rows = {
      {"cancel before the lead's model call", At::BeforeModelCall, lead,
       stop(lead, At::BeforeModelCall, {}), {}, 0, 0, 0},
      {"cancel mid-stream in the reviewer's step 2", At::MidStream, review,
       stop(review, At::MidStream, {rule(lead, tasks), rule(note, answer("note written"))}), {},
       1, 3, 2},
      {"cancel during the worker's bash sleep 100", At::InBash, note,
       stop(note, At::InBash, {rule(lead, tasks)}), {}, 1, 1, 0},
      {"the lead's replies reset before an event", At::ResetBeforeEvent, lead,
       stop(lead, At::ResetBeforeEvent, {}), {"Team run failed"},
       2, 0, 0},
      {"the worker's replies reset mid-stream at step 2", At::ResetMidStream, note,
       {rule(review, answer("APPROVED")), rule(lead, tasks), rules_for(At::ResetMidStream, note)[0],
        rules_for(At::ResetMidStream, note)[1]},
       {"Team run complete. Done: 1, Rejected: 0",
        "[DONE] write the note\n  Result: " + std::string(kFailedCall)},
       1, 4, 1},
  };
  for (const Row& row : team_rows) {
    SCOPED_TRACE(row.name);
    begin_row();
    set_rules(row.rules);
    std::vector<int> groups;
    // After a worker's turn the team polls its board until the worker is idle for its rounds.
    const auto polls = std::chrono::milliseconds(10 * 200);
    ParentEnd end = run_parent("run_team", Value::object({{"goal", "ship it"}}), row.at,
                               {row.stopped}, &groups, kEnd + polls);
    expect_parent_end(end, row.at, row.expected);
    for (int g : groups) EXPECT_TRUE(within(kEnd, [g] { return !group_alive(g); })) << g;
    EXPECT_EQ(requests_asking(lead).size(), row.lead_asked);
    EXPECT_EQ(requests_asking(note).size(), row.note_asked);
    EXPECT_EQ(requests_asking(review).size(), row.review_asked);
    if (row.at == At::MidStream) {
      EXPECT_TRUE(fake_->wait_client_gone(requests_asking(review).back(), std::chrono::seconds(5)));
    }
  }
}

TEST_F(SubagentEnds, Orchestrator) {
  for (const auto& row : rows()) {
    const auto& [name, at] = row;
    const At row_at = at;  // clang 14 cannot capture a structured binding in a lambda
    SCOPED_TRACE(name);
    begin_row();
    set_rules(rules_for(at, "sub-A"));
    auto hold = std::make_shared<HoldModelCalls>("");
    ChildSessionFactoryHandle children = agent_child_sessions(agent_);
    if (at == At::BeforeModelCall) children = std::make_shared<HeldChildSessions>(children, hold);
    AgentOrchestrator o(children);
    SubAgentConfig config = SubAgentConfig::make("general", "sub-A");
    config.workspace = ws_;
    config.permissive = true;
    SubAgentHandle h = run(o.spawn_subagent(config)).value();

    SubAgentEventStream stream = h.events();
    std::vector<int> groups;
    if (at == At::MidStream) {
      // The child's text deltas come on the handle's stream.
      for (;;) {
        auto e = run_within(std::chrono::seconds(30), stream.recv());
        ASSERT_TRUE(e && *e) << "the stream ended early";
        auto* inner = std::get_if<orchestrator::SubAgentInternalEvent>(&**e);
        auto* delta = inner ? std::get_if<agent_events::TextDelta>(&inner->event) : nullptr;
        if (delta && delta->text == "partial") break;
      }
      ASSERT_TRUE(run(o.send_control(h.id(), signal::Cancel{})));
    } else {
      // The held model call is let go only once the sub-agent has ended: a control signal is
      // queued, not applied at once, and a call let go before it lands would rightly go ahead.
      groups = reach_and_cancel(at, {"sub-A"}, *hold, nullptr, [&] {
        ASSERT_TRUE(run(o.send_control(h.id(), signal::Cancel{})));
      });
    }
    if (!cancels(at)) {
      EXPECT_TRUE(rt::testing::eventually(
          [&] { return requests_asking("sub-A").size() >= requests_for(row_at); }));
    }
    auto waited = run_within(kEnd, h.wait());
    hold->release.cancel();
    ASSERT_TRUE(waited) << "the sub-agent did not end in time";
    ASSERT_FALSE(*waited);
    if (cancels(at)) {
      EXPECT_EQ(waited->error().to_string(), "SubAgent was cancelled");
    } else {
      EXPECT_TRUE(waited->error().to_string().starts_with(
          "SubAgent error: Agent error: LLM circuit breaker triggered"))
          << waited->error().to_string();
    }
    expect_quiet(at, {"sub-A"}, groups);
  }
}

// A background run outlives the call that started it and the parent's run, but not its
// session: dropping the session ends it wherever it is, and its command's group.
TEST_F(SubagentEnds, BackgroundRunsEndWithTheirSession) {
  const std::vector<std::pair<std::string, At>> background_rows = {
      {"waiting on a hanging reply", At::MidStream},
      {"in bash sleep 100", At::InBash},
  };
  for (const auto& [name, at] : background_rows) {
    SCOPED_TRACE(name);
    begin_row();
    set_rules(rules_for(at, "sub-bg"));
    SessionHandle s = open_with(nullptr);
    ASSERT_TRUE(s);
    rt::broadcast::Receiver<AgentEvent> events = s->subscribe_events();
    fake_->script(Value::array(
        {calls("task", Value::object({{"agent", "general"}, {"description", "bg"},
                                      {"prompt", "sub-bg"}, {"background", true}})),
         answer("started")}));
    auto sent = run(s->send(std::string(kParentPrompt)));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(sent->text, "started");

    HoldModelCalls unused("");
    std::vector<int> groups =
        reach_and_cancel(at, {"sub-bg"}, unused, &events, [&] { s.reset(); });
    EXPECT_FALSE(s);
    // The run's end reaches nobody now; what shows it is its command and its connection.
    expect_quiet(at, {"sub-bg"}, groups);
  }
}

}  // namespace
}  // namespace ovrin::code
