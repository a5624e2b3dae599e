#include "core/tools/builtin/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/tools/tool_test_support.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using testing::scripted;
using testing::ScriptedTool;

// Waits, up to the test deadline, until `peers` calls of the tool have started; so a batch that
// ran its invocations one after another would leave the first waiting in vain.
class MeetTool final : public Tool {
 public:
  MeetTool(std::string name, std::shared_ptr<std::atomic<int>> arrived, int peers)
      : name_(std::move(name)), arrived_(std::move(arrived)), peers_(peers) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "meets its peers"; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext&) const override {
    arrived_->fetch_add(1);
    auto all_here = [arrived = arrived_, peers = peers_] { return arrived->load() >= peers; };
    bool met = co_await rt::testing::eventually_async(all_here);
    co_return met ? ToolOutput::ok(name_ + " met") : ToolOutput::failure(name_ + " alone");
  }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<int>> arrived_;
  int peers_;
};

// Finishes only after the tool named `after` has finished.
class AfterTool final : public Tool {
 public:
  AfterTool(std::string name, std::shared_ptr<std::atomic<bool>> wait_for,
            std::shared_ptr<std::atomic<bool>> done)
      : name_(std::move(name)), wait_for_(std::move(wait_for)), done_(std::move(done)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "ordered"; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext&) const override {
    if (wait_for_) {
      auto other_done = [flag = wait_for_] { return flag->load(); };
      if (!co_await rt::testing::eventually_async(other_done)) {
        co_return ToolOutput::failure("never saw the other finish");
      }
    }
    done_->store(true);
    co_return ToolOutput::ok(name_);
  }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> wait_for_;
  std::shared_ptr<std::atomic<bool>> done_;
};

class DenyNames final : public PermissionChecker {
 public:
  explicit DenyNames(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  PermissionDecision check(std::string_view tool, const json::Value&) const override {
    return names_.contains(tool) ? PermissionDecision::Deny : PermissionDecision::Allow;
  }

 private:
  std::set<std::string, std::less<>> names_;
};

class RefusingGate final : public ToolCallGate {
 public:
  explicit RefusingGate(std::set<std::string> refused) : refused_(std::move(refused)) {}
  rt::Task<GateVerdict> check(const std::string& tool, const json::Value& args,
                              const ToolContext&) const override {
    {
      std::lock_guard lock(mu_);
      seen_.insert(tool + " " + json::to_string(args));
    }
    if (refused_.contains(tool)) {
      co_return GateVerdict::refuse(ToolResult::error(tool, "blocked by hook: " + tool));
    }
    co_return GateVerdict::proceed();
  }
  std::set<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::set<std::string> refused_;
  mutable std::mutex mu_;
  mutable std::set<std::string> seen_;
};

json::Value invocation(std::string_view tool, json::Value args = json::Value::object()) {
  return json::Value::object({{"tool", tool}, {"args", std::move(args)}});
}

json::Value batch_args(std::initializer_list<json::Value> invocations) {
  return json::Value::object({{"invocations", json::Value::array(invocations)}});
}

class BatchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = ToolRegistry::create(w.str());
    registry->register_builtin(a);
    registry->register_builtin(b);
    registry->register_builtin(read);
    batch = std::make_shared<BatchTool>(registry);
    registry->register_builtin(batch);
  }
  Result<ToolOutput, GeneralError> run(const json::Value& args, const BatchTool* tool = nullptr,
                                       std::shared_ptr<const ToolCallGate> gate = nullptr) {
    ToolContext ctx = ToolContext::create(w.str());
    ctx.call_gate = std::move(gate);
    return rt::testing::run((tool ? tool : batch.get())->execute(args, ctx));
  }

  testing::Workspace w;
  std::shared_ptr<ToolRegistry> registry;
  std::shared_ptr<ScriptedTool> a = scripted("a", ToolOutput::ok("A out"));
  std::shared_ptr<ScriptedTool> b = scripted("b", ToolOutput::ok("B\n"));
  std::shared_ptr<ScriptedTool> read = scripted("read", ToolOutput::ok("contents"));
  std::shared_ptr<BatchTool> batch;
};

TEST_F(BatchToolTest, ReportsEveryInvocationInListOrder) {
  auto out = run(batch_args({invocation("a"), invocation("nope"), invocation("b")}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->content,
            "--- [1: a] ---\nA out\n"
            "--- [2: nope] ---\nERROR: Unknown tool: nope\n\n"
            "--- [3: b] ---\nB\n\n");
  EXPECT_FALSE(out->success);
  EXPECT_EQ(a->call_count(), 1u);
  EXPECT_EQ(b->call_count(), 1u);

  auto single = run(batch_args({invocation("a", json::Value::object({{"k", 1}}))}));
  EXPECT_EQ(*single, ToolOutput::ok("--- [1: a] ---\nA out\n"));
  EXPECT_EQ(a->calls().back(), json::Value::object({{"k", 1}}));
}

TEST_F(BatchToolTest, InvocationsRunAtOnce) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  registry->register_tool(std::make_shared<MeetTool>("left", arrived, 2));
  registry->register_tool(std::make_shared<MeetTool>("right", arrived, 2));
  auto out = run(batch_args({invocation("left"), invocation("right")}));
  EXPECT_EQ(*out, ToolOutput::ok("--- [1: left] ---\nleft met\n--- [2: right] ---\nright met\n"));
}

TEST_F(BatchToolTest, ALaterInvocationFinishingFirstWaitsForItsTurn) {
  auto fast_done = std::make_shared<std::atomic<bool>>(false);
  auto slow_done = std::make_shared<std::atomic<bool>>(false);
  registry->register_tool(std::make_shared<AfterTool>("slow", fast_done, slow_done));
  registry->register_tool(std::make_shared<AfterTool>("fast", nullptr, fast_done));
  auto out = run(batch_args({invocation("slow"), invocation("fast")}));
  EXPECT_EQ(*out, ToolOutput::ok("--- [1: slow] ---\nslow\n--- [2: fast] ---\nfast\n"));
}

TEST_F(BatchToolTest, MalformedCalls) {
  struct Case {
    json::Value args;
    ToolOutput expected;
  };
  const Case cases[] = {
      {json::Value::object(), ToolOutput::failure("invocations parameter is required")},
      {json::Value::object({{"invocations", "a"}}),
       ToolOutput::failure("invocations parameter is required")},
      {json::Value::object({{"invocations", json::Value::array()}}),
       ToolOutput::failure("invocations array must not be empty")},
      {batch_args({invocation("a"), invocation("b"), invocation("batch")}),
       ToolOutput::failure("nested batch calls are not allowed")},
      {batch_args({invocation("Batch")}),
       ToolOutput::failure("--- [1: Batch] ---\nERROR: Unknown tool: Batch\n\n")},
      {batch_args({json::Value("a"), json::Value::object({{"tool", 3}})}),
       ToolOutput::failure("--- [1: ] ---\nERROR: tool name is required\n\n"
                           "--- [2: ] ---\nERROR: tool name is required\n\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_string(c.args));
    auto out = run(c.args);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
  }
  // The nested batch was refused before anything ran.
  EXPECT_EQ(a->call_count(), 0u);
  EXPECT_EQ(b->call_count(), 0u);
}

TEST_F(BatchToolTest, ArgumentsArePassedAsGiven) {
  json::Value no_args = json::Value::object({{"tool", "a"}});
  json::Value odd_args = json::Value::object({{"tool", "a"}, {"args", json::Value::array({1})}});
  ASSERT_TRUE(run(json::Value::object({{"invocations", json::Value::array({no_args, odd_args})}}))
                  ->success);
  std::vector<json::Value> calls = a->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> seen = {json::to_string(calls[0]), json::to_string(calls[1])};
  EXPECT_EQ(seen, (std::set<std::string>{"{}", "[1]"}));
}

TEST_F(BatchToolTest, EachInvocationPassesTheBoundaryCheck) {
  const std::string outside = (w.tree / "secret.txt").string();
  auto out = run(batch_args({invocation("read", json::Value::object({{"file_path", outside}})),
                             invocation("read", json::Value::object({{"file_path", "in.txt"}}))}));
  ToolContext ctx = ToolContext::create(w.str());
  EXPECT_EQ(out->content,
            "--- [1: read] ---\nERROR: Workspace boundary violation: tool 'read' path '" + outside +
                "' escapes workspace '" + ctx.workspace.string() +
                "'\n\n--- [2: read] ---\ncontents\n");
  EXPECT_FALSE(out->success);
  ASSERT_EQ(read->call_count(), 1u);
  EXPECT_EQ(read->calls()[0], json::Value::object({{"file_path", "in.txt"}}));
}

TEST_F(BatchToolTest, EachInvocationPassesTheGateAndTheGuard) {
  auto guarded = std::make_shared<BatchTool>(
      registry, std::make_shared<DenyNames>(std::set<std::string, std::less<>>{"b"}));
  auto gate = std::make_shared<RefusingGate>(std::set<std::string>{"read"});

  auto out = run(batch_args({invocation("read", json::Value::object({{"file_path", "x"}})),
                             invocation("b"), invocation("a")}),
                 guarded.get(), gate);
  EXPECT_EQ(out->content,
            "--- [1: read] ---\nERROR: blocked by hook: read\n\n"
            "--- [2: b] ---\nERROR: Defense-in-depth: Tool 'b' is blocked by guard permission "
            "policy\n\n"
            "--- [3: a] ---\nA out\n");
  EXPECT_FALSE(out->success);
  EXPECT_EQ(gate->seen(), (std::set<std::string>{R"(read {"file_path":"x"})", "b {}", "a {}"}));
  EXPECT_EQ(read->call_count(), 0u);
  EXPECT_EQ(b->call_count(), 0u);
  EXPECT_EQ(a->call_count(), 1u);

  auto ungated = run(batch_args({invocation("read")}), guarded.get());
  EXPECT_TRUE(ungated->success);
}

rt::Task<Result<ToolOutput, GeneralError>> batch_in(std::shared_ptr<const BatchTool> batch,
                                                    json::Value args, ToolContext ctx) {
  co_return co_await batch->execute(args, ctx);
}

TEST_F(BatchToolTest, ConcurrentCallsEachPassTheGateOfTheirOwnRun) {
  const json::Value args = batch_args({invocation("a"), invocation("b")});
  struct Run {
    std::set<std::string> refused;
    std::string report;
  };
  const std::vector<Run> runs = {
      {{"a"}, "--- [1: a] ---\nERROR: blocked by hook: a\n\n--- [2: b] ---\nB\n\n"},
      {{"b"}, "--- [1: a] ---\nA out\n--- [2: b] ---\nERROR: blocked by hook: b\n\n"},
      {{}, "--- [1: a] ---\nA out\n--- [2: b] ---\nB\n\n"},
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::shared_ptr<RefusingGate>> gates;
    std::vector<rt::JoinHandle<Result<ToolOutput, GeneralError>>> calls;
    for (const Run& r : runs) {
      ToolContext ctx = ToolContext::create(w.str());
      gates.push_back(std::make_shared<RefusingGate>(r.refused));
      ctx.call_gate = gates.back();
      calls.push_back(rt::spawn(batch_in(batch, args, std::move(ctx))));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      auto joined = rt::testing::run(calls[i].join());
      ASSERT_TRUE(joined && *joined);
      EXPECT_EQ((*joined)->content, runs[i].report) << i;
      EXPECT_EQ(gates[i]->seen(), (std::set<std::string>{"a {}", "b {}"}));
    }
  }
}

TEST_F(BatchToolTest, ToolErrorsAndFailuresBecomeErrorSections) {
  registry->register_tool(
      scripted("err", unexpected(GeneralError("outer", GeneralError("cause")))));
  registry->register_tool(scripted("bad", ToolOutput::failure("bad input")));
  auto out = run(batch_args({invocation("err"), invocation("bad")}));
  EXPECT_EQ(*out, ToolOutput::failure("--- [1: err] ---\nERROR: outer\n\n"
                                      "--- [2: bad] ---\nERROR: bad input\n\n"));
}

TEST_F(BatchToolTest, ARegistryThatIsGoneFailsTheCall) {
  auto orphan = std::make_shared<BatchTool>(std::weak_ptr<const ToolRegistry>());
  auto out = run(batch_args({invocation("a")}), orphan.get());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "tool registry is no longer available");
}

TEST(BatchToolSchema, NameDescriptionAndParameters) {
  BatchTool tool{std::weak_ptr<const ToolRegistry>()};
  EXPECT_EQ(tool.name(), "batch");
  EXPECT_EQ(tool.description().size(), 244u);
  EXPECT_EQ(json::to_string(tool.parameters()),
            R"({"additionalProperties":false,"examples":[{"invocations":[)"
            R"({"args":{"file_path":"README.md"},"tool":"read"},)"
            R"({"args":{"pattern":"**/*.rs"},"tool":"glob"}]}],)"
            R"("properties":{"invocations":{"description":"List of tool calls to execute in )"
            R"(parallel","items":{"additionalProperties":false,"properties":{"args":{)"
            R"("description":"Required. Arguments to pass to the tool as a JSON object.",)"
            R"("type":"object"},"tool":{"description":"Required. Name of the tool to call.",)"
            R"("type":"string"}},"required":["tool","args"],"type":"object"},"minItems":1,)"
            R"("type":"array"}},"required":["invocations"],"type":"object"})");
}

}  // namespace
}  // namespace ovrin::code
