// The tool path of the turn loop: gating order and refusal texts, confirmation, hook answers,
// recording, the parallel write batch, the lane queue and the batch tool's gate.

#include "core/agent/tool_gating.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "core/agent/loop_test_support.hpp"
#include "core/permissions/permission.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// The text of the tool result answering `id` in `messages`.
std::optional<std::pair<std::string, bool>> result_for(const std::vector<Message>& messages,
                                                       std::string_view id) {
  for (const Message& m : messages) {
    for (const ContentBlock& b : m.content) {
      const auto* r = std::get_if<ToolResultBlock>(&b);
      if (r == nullptr || r->tool_use_id != id) continue;
      std::string text;
      if (const std::string* t = r->content.text()) {
        text = *t;
      } else {
        for (const auto& part : *r->content.parts()) {
          if (const auto* tb = std::get_if<TextBlock>(&part)) text += tb->text;
        }
      }
      return std::make_pair(text, r->is_error.value_or(false));
    }
  }
  return std::nullopt;
}

struct GateCase {
  std::string label;
  std::function<void(LoopFixture&)> setup;
  std::string expected_output;
  bool is_error;
  bool tool_runs;
  std::vector<std::string> events;  // between turn_end and the next turn_start
};

TEST(ToolCallsTest, GatesRefuseWithTheirTexts) {
  const std::vector<GateCase> cases = {
      {"allowed", [](LoopFixture&) {}, "ran", false, true, {"tool_end"}},
      {"skill",
       [](LoopFixture& f) {
         f.config.skill_registry = std::make_shared<FakeSkills>(std::vector<SkillHandle>{
             skill_allowing({"read"})});
       },
       "Tool 'probe' is not allowed by any active skill.", true, false, {"permission_denied"}},
      {"skill with an unrestricted second skill",
       [](LoopFixture& f) {
         f.config.skill_registry = std::make_shared<FakeSkills>(std::vector<SkillHandle>{
             skill_allowing({"read"}), skill_allowing({})});
       },
       "ran", false, true, {"tool_end"}},
      {"hook block",
       [](LoopFixture& f) {
         f.config.hook_executor = std::make_shared<FakeHooks>([](const HookEvent& e) {
           return e.event_type() == HookEventType::PreToolUse ? HookResult::block("not today")
                                                              : HookResult::continue_();
         });
       },
       "Tool 'probe' blocked by hook: not today", true, false, {"permission_denied"}},
      {"deny",
       [](LoopFixture& f) {
         f.config.permission_checker = std::make_shared<FakePermissions>(PermissionDecision::Deny);
       },
       "Permission denied: Tool 'probe' is blocked by permission policy.", true, false,
       {"permission_denied"}},
      {"ask without confirmation manager",
       [](LoopFixture& f) { f.config.permission_checker = nullptr; },
       "Tool 'probe' requires confirmation but no HITL confirmation manager is configured. "
       "Configure a confirmation policy to enable tool execution.",
       true, false, {"tool_end"}},
      {"confirmation not required",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager =
             std::make_shared<FakeConfirmation>(false, FakeConfirmation::Mode::Answer);
       },
       "ran", false, true, {"tool_end"}},
      {"approved",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager = std::make_shared<FakeConfirmation>(
             true, FakeConfirmation::Mode::Answer, ConfirmationResponse{true, std::nullopt});
       },
       "ran", false, true, {"confirmation_required", "confirmation_received", "tool_end"}},
      {"rejected without reason",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager = std::make_shared<FakeConfirmation>(
             true, FakeConfirmation::Mode::Answer, ConfirmationResponse{false, std::nullopt});
       },
       "Tool 'probe' execution was REJECTED by the user. Reason: No reason provided. DO NOT "
       "retry this tool call unless the user explicitly asks you to.",
       true, false, {"confirmation_required", "confirmation_received", "tool_end"}},
      {"channel closed",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager =
             std::make_shared<FakeConfirmation>(true, FakeConfirmation::Mode::Drop);
       },
       "Tool 'probe' confirmation failed: confirmation channel closed", true, false,
       {"confirmation_required", "confirmation_timeout", "tool_end"}},
      {"timeout rejects",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager = std::make_shared<FakeConfirmation>(
             true, FakeConfirmation::Mode::Silent, ConfirmationResponse{},
             ConfirmationPolicy{true, 1, TimeoutAction::Reject, {}});
       },
       "Tool 'probe' execution was REJECTED: user confirmation timed out after 1ms. DO NOT "
       "retry this tool call \u2014 the user did not approve it. Inform the user that the "
       "operation requires their approval and ask them to try again.",
       true, false, {"confirmation_required", "confirmation_timeout", "tool_end"}},
      {"timeout auto-approves",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager = std::make_shared<FakeConfirmation>(
             true, FakeConfirmation::Mode::Silent, ConfirmationResponse{},
             ConfirmationPolicy{true, 1, TimeoutAction::AutoApprove, {}});
       },
       "ran", false, true, {"confirmation_required", "confirmation_timeout", "tool_end"}},
      {"confirmation wait beyond the clock's range",
       [](LoopFixture& f) {
         f.config.permission_checker = nullptr;
         f.config.confirmation_manager = std::make_shared<FakeConfirmation>(
             true, FakeConfirmation::Mode::Answer, ConfirmationResponse{true, std::nullopt},
             ConfirmationPolicy{true, 10'000'000'000'000, TimeoutAction::Reject, {}});
       },
       "ran", false, true, {"confirmation_required", "confirmation_received", "tool_end"}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.label);
    LoopFixture f;
    auto probe = scripted("probe");
    f.add_tool(probe);
    c.setup(f);
    f.llm->push(reply(tool_reply({use("p1", "probe", json::Value::object({{"path", "x"}}))})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("probe it");
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    EXPECT_EQ(probe->call_count(), c.tool_runs ? 1u : 0u);
    auto result = result_for(out.result->messages, "p1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, c.expected_output);
    EXPECT_EQ(result->second, c.is_error);

    std::vector<std::string> tags = out.events.tags();
    auto first_end = std::find(tags.begin(), tags.end(), "turn_end");
    auto next_start = std::find(first_end, tags.end(), "turn_start");
    EXPECT_EQ(std::vector<std::string>(first_end + 1, next_start), c.events);
    if (c.events.back() == "tool_end") {
      EXPECT_EQ(out.events.all<agent_events::ToolEnd>()[0].output, c.expected_output);
    }
    if (c.events.front() == "permission_denied") {
      EXPECT_EQ(out.events.all<agent_events::PermissionDenied>()[0].reason,
                c.label == "deny" ? std::string(kDenyRuleReason) : c.expected_output);
    }
  }
}

TEST(ToolCallsTest, PathsHoldingNulAreRefusedBeforeAnyRule) {
  const std::string env_x(".env\0x", 6);
  struct Case {
    std::string tool;
    json::Value args;
    std::string expected;
  };
  const Case cases[] = {
      {"write", json::Value::object({{"file_path", env_x}, {"content", "pwned"}}),
       "Failed to resolve path: Invalid path or parent directory doesn't exist: " + env_x},
      {"read", json::Value::object({{"file_path", env_x}}),
       "Failed to resolve path: Failed to resolve path: file name contained an unexpected NUL "
       "byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    LoopFixture f;
    auto tool = scripted(c.tool);
    f.add_tool(tool);
    // The rules would let the whole text through: it is not ".env".
    f.config.permission_checker = make_permission_checker(
        PermissionPolicy::permissive().with_deny("Write(.env)").with_deny("Read(.env)"));
    f.llm->push(reply(tool_reply({use("p1", c.tool, c.args)})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("go");
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    EXPECT_EQ(tool->call_count(), 0u);
    auto result = result_for(out.result->messages, "p1");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::make_pair(c.expected, true));
  }
}

TEST(ToolCallsTest, BashDenyRulesHoldHoweverTheCommandIsSpelled) {
  struct Case {
    const char* command;
    bool refused;
  };
  const Case cases[] = {
      {"rm x", true},
      {"FOO=1 rm x", true},
      {"ls; rm x", true},
      {"env -i rm x", true},
      {"nice -n 1 rm x", true},
      {"timeout 5 rm x", true},
      {"command -p rm x", true},
      {"sudo -u u rm x", true},
      {"/bin/rm x", true},
      {"\\rm x", true},
      {"eval rm x", true},
      {"bash -c \"rm x\"", true},
      {"x=rm; $x victim", true},  // the command word is only known when the line runs
      {"r''m x", true},
      // Any program may run the command its words name, or a text it is given.
      {"setsid rm x", true},
      {"ionice -c 3 rm x", true},
      {"taskset -c 0 rm x", true},
      {"chrt -o 0 rm x", true},
      {"flock lk rm x", true},
      {"prlimit rm x", true},
      {"setpriv rm x", true},
      {"unshare rm x", true},
      {"nsenter rm x", true},
      {"fakeroot rm x", true},
      {"strace -o /dev/null rm x", true},
      {"runuser -u root -- rm x", true},
      {"watch -n1 -g rm x", true},
      {"su -c 'rm x'", true},
      {"sg g -c 'rm x'", true},
      {"script -qc 'rm x' /dev/null", true},
      {"rbash -c 'rm x'", true},
      {"echo rm x", true},  // the accepted cost of a rule that needs no list of wrappers
      // Read as bash reads the line.
      {"echo $[1<<2]\nrm x", true},
      {"[[ x == +(<<EOF) ]]\nrm x\nEOF", true},
      {"shopt -s extglob\necho +(<<EOF)\nrm x\nEOF", true},
      {"cat <<$'EOF'\nEOF\nrm x", true},
      {"cat <<$\"EOF\"\nEOF\nrm x", true},
      {"coproc NAME { rm x; }", true},
      {"a=(<<EOF)\nrm x\nEOF", true},
      // Words from an input or a text the line does not show, and text run later.
      {"printf 'r%s x' m | xargs -0 sh -c", true},
      {"printf 'r%s x' m | xargs env", true},
      {"printf 'r%s x' m | xargs -I{} bash -c {}", true},
      {"bash /dev/stdin <<< 'r''m x'", true},
      {". /dev/stdin <<< 'r''m x'", true},
      {"source <(printf 'r%s x' m)", true},
      {"BASH_ENV=/dev/stdin bash -c true <<< 'r''m x'", true},
      {"trap 'rm x' EXIT", true},
      {"PS4='$(r''m x)'; set -x; true", true},
      {"x='a[$(r''m x)]'; (( x ))", true},
      {"hash -p /bin/rm ls; ls x", true},
      {"shopt -s expand_aliases\nalias ls=\"r\"\"m\"\nls x", true},
      // Lines that remove nothing still run.
      {"cat x", false},
      {"echo done; env -i cat victim", false},
      {"trap 'echo bye' EXIT; setsid cat x | grep -c kept", false},
  };
  const std::string refusal = "Permission denied: Tool 'bash' is blocked by permission policy.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LoopFixture f;
    for (const char* name : {"x", "victim"}) f.workspace.tree.file(std::string("ws/") + name, "kept");
    f.config.permission_checker = make_permission_checker(
        PermissionPolicy::permissive().with_deny("Bash(rm:*)"), f.workspace.ws);
    f.llm->push(reply(
        tool_reply({use("b1", "bash", json::Value::object({{"command", c.command}}))})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("clean up");
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    auto result = result_for(out.result->messages, "b1");
    ASSERT_TRUE(result);
    if (c.refused) {
      EXPECT_EQ(*result, std::make_pair(refusal, true));
    } else {
      EXPECT_FALSE(result->second) << result->first;
    }
    for (const char* name : {"x", "victim"}) {
      std::ifstream in(f.workspace.ws / name);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "kept") << name;
    }
  }
}

TEST(ToolCallsTest, MalformedArgumentsCountInARowUpToTheLimit) {
  const json::Value broken =
      json::Value::object({{"__parse_error", "Malformed tool arguments: eof. Raw input: {"}});
  struct Case {
    std::vector<bool> malformed;  // one call per turn
    bool fails;
  };
  for (const Case& c : {Case{{true, true, true}, true}, Case{{true, false, true, true}, false}}) {
    LoopFixture f;
    f.config.max_parse_retries = 2;
    f.add_tool(scripted("probe"));
    for (size_t i = 0; i < c.malformed.size(); ++i) {
      f.llm->push(reply(tool_reply(
          {use("c" + std::to_string(i), "probe", c.malformed[i] ? broken : json::Value::object())})));
    }
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("go");
    const auto ends = out.events.all<agent_events::ToolEnd>();
    ASSERT_EQ(ends.size(), c.malformed.size());
    EXPECT_EQ(ends[0].output, "Error: Malformed tool arguments: eof. Raw input: {");
    EXPECT_EQ(ends[0].exit_code, 1);
    if (c.fails) {
      ASSERT_FALSE(out.result);
      const std::string expected =
          "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); "
          "giving up";
      EXPECT_EQ(out.result.error().message(), expected);
      EXPECT_EQ(std::get<agent_events::Error>(out.events.items.back()).message, expected);
    } else {
      EXPECT_TRUE(out.result);
    }
  }
}

TEST(ToolCallsTest, HookAnswersRetrySkipAndChangedArguments) {
  struct Case {
    std::string label;
    std::vector<HookResult> answers;  // the last one repeats
    std::optional<json::Value> ran_with;
    std::string output;
    size_t fires;
  };
  const json::Value given = json::Value::object({{"path", "a"}});
  const json::Value changed = json::Value::object({{"path", "b"}});
  const std::vector<Case> cases = {
      {"retry then continue", {HookResult::retry(0), HookResult::continue_()}, given, "ran", 2},
      {"retry for ever", {HookResult::retry(0)}, std::nullopt,
       "Tool 'probe' blocked by hook: still asked to retry after 3 retries", 4},
      {"skip", {HookResult::skip()}, std::nullopt,
       "Tool 'probe' was skipped by a PreToolUse hook and did not run.", 1},
      {"changed arguments",
       {HookResult::continue_(json::Value::object({{"args", changed}}))}, changed, "ran", 1},
      {"changed arguments that are no object",
       {HookResult::continue_(json::Value::object({{"args", "rm -rf"}}))}, std::nullopt,
       "Tool 'probe' blocked by hook: modified arguments are not an object", 1},
      {"payload without args", {HookResult::continue_(json::Value::object({{"x", 1}}))}, given,
       "ran", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopFixture f;
    auto probe = scripted("probe");
    f.add_tool(probe);
    auto fired = std::make_shared<size_t>(0);
    auto hooks = std::make_shared<FakeHooks>([c, fired](const HookEvent& e) {
      if (e.event_type() != HookEventType::PreToolUse) return HookResult::continue_();
      size_t i = std::min((*fired)++, c.answers.size() - 1);
      return c.answers[i];
    });
    f.config.hook_executor = hooks;
    f.llm->push(reply(tool_reply({use("p1", "probe", given)})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("go");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(hooks->fired(HookEventType::PreToolUse).size(), c.fires);
    EXPECT_EQ(result_for(out.result->messages, "p1")->first, c.output);
    if (c.ran_with) {
      ASSERT_EQ(probe->call_count(), 1u);
      EXPECT_EQ(probe->calls()[0], *c.ran_with);
    } else {
      EXPECT_EQ(probe->call_count(), 0u);
    }
  }
}

TEST(ToolCallsTest, RecordingFeedsRecentCallsHooksAndMemory) {
  LoopFixture f;
  f.add_tool(scripted("probe"));
  f.add_tool(scripted("broken", ToolOutput::failure("it broke")));
  auto hooks = std::make_shared<FakeHooks>();
  auto memory = std::make_shared<FakeMemory>();
  f.config.hook_executor = hooks;
  f.config.memory = memory;
  for (int i = 0; i < 9; ++i) {
    f.llm->push(reply(tool_reply(
        {use("c" + std::to_string(i), "probe", json::Value::object({{"path", std::to_string(i)}}))})));
  }
  f.llm->push(reply(tool_reply({use("b", "broken")})));
  f.llm->push(reply(text_reply("done")));
  f.config.max_tool_rounds = 20;
  LoopFixture::Outcome out = f.run("go");
  ASSERT_TRUE(out.result);

  const std::vector<HookEvent> pre = hooks->fired(HookEventType::PreToolUse);
  ASSERT_EQ(pre.size(), 10u);
  const auto& last = std::get<hook_events::PreToolUse>(pre.back());
  ASSERT_EQ(last.recent_tools.size(), 8u);
  EXPECT_EQ(last.recent_tools.front(), "probe:{\"path\":\"1\"} => ok");
  EXPECT_EQ(last.working_directory, f.workspace.canonical().string());

  const auto writes = memory->writes();
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(writes.back().kind, "failure");
  EXPECT_EQ(writes.back().text, "it broke");
  const auto stored = out.events.all<agent_events::MemoryStored>();
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored.back(),
            (agent_events::MemoryStored{"mem-10", "failure", 0.9f, {"failure", "broken"}}));
  EXPECT_EQ(stored.front().importance, 0.8f);
  // memory_stored comes right before its tool_end.
  std::vector<std::string> tags = out.events.tags();
  auto m = std::find(tags.begin(), tags.end(), "memory_stored");
  ASSERT_NE(m, tags.end());
  EXPECT_EQ(*(m + 1), "tool_end");
}

TEST(ToolCallsTest, ExecutionErrorsTellWhetherToRetry) {
  for (auto [message, suffix] : {std::pair{"Connection refused by host", kTransientSuffix},
                                 std::pair{"no such thing", kPermanentSuffix}}) {
    LoopFixture f;
    f.add_tool(scripted("flaky", unexpected(GeneralError(message))));
    f.llm->push(reply(tool_reply({use("f1", "flaky")})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("go");
    ASSERT_TRUE(out.result);
    auto result = result_for(out.result->messages, "f1");
    EXPECT_EQ(result->first, "Tool execution error: " + std::string(message) + std::string(suffix));
    EXPECT_TRUE(result->second);
  }
}

TEST(ToolCallsTest, IndependentFileWritesRunAsOneBatch) {
  struct Case {
    std::string second_path;
    PermissionDecision decision;
    bool batched;
    size_t writes;
  };
  // The batch is only for calls every gate lets through at once: a deny rule is never skipped.
  for (const Case& c : {Case{"b.txt", PermissionDecision::Allow, true, 2},
                        Case{"a.txt", PermissionDecision::Allow, false, 2},
                        Case{"b.txt", PermissionDecision::Deny, false, 0},
                        Case{"b.txt", PermissionDecision::Ask, false, 0}}) {
    SCOPED_TRACE(c.second_path + " " + std::to_string(static_cast<int>(c.decision)));
    LoopFixture f;
    auto writer = scripted("write_file");
    f.add_tool(writer);
    f.config.permission_checker = std::make_shared<FakePermissions>(c.decision);
    f.llm->push(reply(tool_reply(
        {use("w1", "write_file", json::Value::object({{"path", "a.txt"}})),
         use("w2", "write_file", json::Value::object({{"path", c.second_path}}))})));
    f.llm->push(reply(text_reply("done")));
    log::CaptureSink sink;
    LoopFixture::Outcome out = f.run("write");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(writer->call_count(), c.writes);
    EXPECT_EQ(out.result->tool_calls_count, 2u);
    bool logged = false;
    for (const log::Event& e : sink.events()) {
      logged |= e.message == "Parallel write batch: executing 2 independent file writes concurrently";
    }
    EXPECT_EQ(logged, c.batched);
    const auto ends = out.events.all<agent_events::ToolEnd>();
    if (c.batched) {
      ASSERT_EQ(ends.size(), 2u);
      EXPECT_EQ(ends[0].id, "w1");
      EXPECT_EQ(ends[1].id, "w2");
    }
  }
}

struct QueueCase {
  std::string label;
  FakeLaneQueue::Mode mode;
  CommandOutcome answer;
  size_t tool_runs;
  std::string output;
  int32_t exit_code;
};

TEST(ToolCallsTest, QueuedCallsAreNeverRunTwice) {
  const std::vector<QueueCase> cases = {
      {"runs in the queue", FakeLaneQueue::Mode::Run, json::Value(), 1, "ran", 0},
      {"refused: runs directly", FakeLaneQueue::Mode::Refuse, json::Value(), 1, "ran", 0},
      {"accepted, then failed", FakeLaneQueue::Mode::Answer,
       unexpected(GeneralError("lane timed out")), 0,
       "Tool execution error: lane timed out" + std::string(kTransientSuffix), 1},
      {"dropped", FakeLaneQueue::Mode::Drop, json::Value(), 0,
       "Tool execution error: Queue channel closed for tool 'probe' before the command "
       "finished" + std::string(kPermanentSuffix), 1},
      {"no output", FakeLaneQueue::Mode::Answer, json::Value::object({{"exit_code", 0}}), 0,
       "Tool execution error: Queue result missing 'output' field for tool 'probe'" +
           std::string(kPermanentSuffix), 1},
      {"exit code 2", FakeLaneQueue::Mode::Answer,
       json::Value::object({{"output", "x"}, {"exit_code", 2}}), 0, "x", 2},
      {"exit code -1", FakeLaneQueue::Mode::Answer,
       json::Value::object({{"output", "x"}, {"exit_code", -1}}), 0, "x", -1},
      {"no exit code", FakeLaneQueue::Mode::Answer, json::Value::object({{"output", "x"}}), 0,
       "x", 0},
      {"fractional exit code", FakeLaneQueue::Mode::Answer,
       json::Value::object({{"output", "x"}, {"exit_code", 1.5}}), 0, "x", 1},
      {"exit code as text", FakeLaneQueue::Mode::Answer,
       json::Value::object({{"output", "x"}, {"exit_code", "3"}}), 0, "x", 1},
      {"exit code out of range", FakeLaneQueue::Mode::Answer,
       json::Value::object({{"output", "x"}, {"exit_code", int64_t{1} << 32}}), 0, "x", 1},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.label);
    LoopFixture f;
    auto probe = scripted("probe");
    f.add_tool(probe);
    auto queue = std::make_shared<FakeLaneQueue>(c.mode, c.answer);
    f.lane_queue = queue;
    f.llm->push(reply(tool_reply({use("q1", "probe")})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("go");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(probe->call_count(), c.tool_runs);
    EXPECT_EQ(queue->lanes(), std::vector<SessionLane>{SessionLane::Execute});
    const auto ends = out.events.all<agent_events::ToolEnd>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].output, c.output);
    EXPECT_EQ(ends[0].exit_code, c.exit_code);
  }
}

TEST(ToolCallsTest, QueuedResultsKeepImagesAndMetadataAndUseTheQueryLane) {
  LoopFixture f;
  ToolOutput picture = ToolOutput::ok("a picture").with_metadata(json::Value::object({{"w", 2}}));
  picture.images.push_back(Attachment{"\x89PNG", "image/png"});
  f.add_tool(scripted("read_image", picture));
  auto queue = std::make_shared<FakeLaneQueue>(FakeLaneQueue::Mode::Run);
  f.lane_queue = queue;
  f.llm->push(reply(tool_reply({use("i1", "read_image"), use("r1", "read",
                                    json::Value::object({{"file_path", "missing.txt"}}))})));
  f.llm->push(reply(text_reply("done")));
  LoopFixture::Outcome out = f.run("look");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(queue->lanes(), (std::vector<SessionLane>{SessionLane::Execute, SessionLane::Query}));
  EXPECT_EQ(out.events.all<agent_events::ToolEnd>()[0].metadata, json::Value::object({{"w", 2}}));
  const Message& answer = out.result->messages[2];
  const auto& block = std::get<ToolResultBlock>(answer.content[0]);
  ASSERT_NE(block.content.parts(), nullptr);
  EXPECT_EQ(block.content.parts()->size(), 2u);
}

TEST(ToolCallsTest, DirectCallsHonourTheToolTimeout) {
  LoopFixture f;
  f.config.tool_timeout_ms = 100;
  f.llm->push(reply(tool_reply(
      {use("b1", "bash", json::Value::object({{"command", "sleep 30; echo late"}}))})));
  f.llm->push(reply(text_reply("done")));
  LoopFixture::Outcome out = f.run("wait");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_for(out.result->messages, "b1")->first,
            "Tool execution error: Tool 'bash' timed out after 100ms" +
                std::string(kTransientSuffix));
}

TEST(ToolCallsTest, ToolTimeoutsBeyondTheClocksRangeAreNoLimit) {
  // The clock's nanoseconds end after 9,223,372,036,854 ms; a deadline that far saturates.
  for (uint64_t limit_ms : {uint64_t{10'000'000'000'000}, uint64_t{9'223'372'036'854},
                            std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(limit_ms);
    LoopFixture f;
    f.config.tool_timeout_ms = limit_ms;
    auto probe = scripted("probe");
    f.add_tool(probe);
    f.llm->push(reply(tool_reply({use("p1", "probe")})));
    f.llm->push(reply(text_reply("done")));
    LoopFixture::Outcome out = f.run("probe it");
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    EXPECT_EQ(result_for(out.result->messages, "p1"), std::make_pair(std::string("ran"), false));
  }
}

TEST(ToolCallsTest, GuardAskWithoutConfirmationRefuses) {
  LoopFixture f;
  f.executor = ToolExecutor::create(
      f.workspace.str(),
      {std::make_shared<FakePermissions>(PermissionDecision::Ask), {}, {}, {}});
  auto probe = scripted("probe");
  f.add_tool(probe);
  f.llm->push(reply(tool_reply({use("g1", "probe")})));
  f.llm->push(reply(text_reply("done")));
  LoopFixture::Outcome out = f.run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(probe->call_count(), 0u);
  EXPECT_THAT(result_for(out.result->messages, "g1")->first,
              HasSubstr("Defense-in-depth: Tool 'probe' is blocked by guard permission policy"));
}

TEST(ToolCallsTest, BatchInvocationsPassTheLoopsGates) {
  LoopFixture f;
  auto probe = scripted("probe");
  f.add_tool(probe);
  f.config.permission_checker = std::make_shared<FakePermissions>(
      PermissionDecision::Allow,
      std::map<std::string, PermissionDecision>{{"bash", PermissionDecision::Deny}});
  json::Value invocations = json::Value::array(
      {json::Value::object({{"tool", "bash"}, {"args", json::Value::object({{"command", "ls"}})}}),
       json::Value::object({{"tool", "probe"}, {"args", json::Value::object()}})});
  f.llm->push(reply(tool_reply(
      {use("b1", "batch", json::Value::object({{"invocations", invocations}}))})));
  f.llm->push(reply(text_reply("done")));
  LoopFixture::Outcome out = f.run("both");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(probe->call_count(), 1u);
  EXPECT_THAT(result_for(out.result->messages, "b1")->first,
              HasSubstr("Permission denied: Tool 'bash' is blocked by permission policy."));
}

}  // namespace
}  // namespace ovrin::code
