/*
 * Tests the stdio transport end to end against a scripted Python harness that runs as a child
 * process and records every line the client writes to it. Harness builds each transport config
 * from scenario names and an optional JSON decision script. connected() turns a failed connect
 * into an exception, so each test starts from a live client. The tests check the exact lines on
 * the wire, that replies are routed by id despite reordering and noise, the error each failed or
 * cancelled step reaches, and that the child and its own helpers are ended and reaped once the
 * transport is released.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"
#include "vesk/client.hpp"
#include "vesk/harness_test_support.hpp"
#include "vesk/stdio_transport.hpp"

namespace ovrin::vesk {
namespace {

using json::Value;
using rt::testing::run;
using testing::send;
using ::testing::StartsWith;

// The stdio harness with its record.
struct Harness {
  // Holds, in order, what the harness read from the client; lines() reads it back.
  testing::HarnessRecord record;

  // --decide is passed only for a non-empty script, so the default config adds no flag at all.
  StdioTransportConfig config(std::vector<std::string> scenarios = {},
                              std::string decide = "") const {
    std::vector<std::string> extra;
    if (!decide.empty()) extra = {"--decide", decide};
    // Runs python3 in stdio mode; ReleasedChildIsEndedAndReaped reuses these args with start().
    return {"python3", testing::harness_args(record, "--stdio", std::move(scenarios), extra)};
  }
  std::vector<std::string> lines() const { return record.lines(); }
};

// Rethrows a failed connect as std::runtime_error carrying the error text, so a test that cannot
// reach the harness stops there.
std::shared_ptr<const VeskClient> connected(const StdioTransportConfig& c) {
  auto client = run(VeskClient::connect(c));
  if (!client) throw std::runtime_error(client.error().to_string());
  return *client;
}

TEST(VeskStdio, HandshakeAndEventsAsTheHarnessSeesThem) {
  Harness h;
  // The script answers the first pre_action with a block and the first pre_prompt with a 5 ms
  // defer.
  auto client = connected(h.config(
      {}, R"({"pre_action":[{"decision":"block","reason":"no"}],"pre_prompt":[{"decision":"defer","retry_after_ms":5}]})"));
  // Both ids are v4 UUIDs made for this client, and they must differ.
  EXPECT_TRUE(is_uuid_v4(client->session_id()));
  EXPECT_TRUE(is_uuid_v4(client->agent_id()));
  EXPECT_NE(client->session_id(), client->agent_id());
  auto hello = run(client->handshake());
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(hello->harness_info.name, "stand-in");

  auto blocked = run(send(client, VeskEventType::PreAction, Value::object({{"tool", "bash"}})));
  ASSERT_TRUE(blocked) << blocked.error().to_string();
  EXPECT_TRUE(*blocked == Decision(BlockDecision{"no", std::nullopt}));
  auto deferred = run(send(client, VeskEventType::PrePrompt, Value::object()));
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(*deferred == Decision(DeferDecision{5, std::nullopt}));
  // post_action goes out as a notification with no id, as lines[3] shows, so the client answers
  // Allow itself without waiting for a reply.
  auto noted = run(send(client, VeskEventType::PostAction, Value::object({{"n", 1}})));
  ASSERT_TRUE(noted);
  EXPECT_TRUE(*noted == Decision(AllowDecision{}));
  // The notification is written before send_event returns; one more request flushes the order.
  ASSERT_TRUE(run(send(client, VeskEventType::Query, Value::object())));

  auto lines = h.lines();
  // The five lines are the handshake, pre_action, pre_prompt, the post_action notification and the
  // query.
  ASSERT_EQ(lines.size(), 5u);
  auto first = json::parse(lines[0]);
  ASSERT_TRUE(first);
  // The request id is random, so it is read back from the line and spliced into the expected text;
  // everything else must match byte for byte, with keys in sorted order.
  const std::string id = (*first)["id"].as_string();
  EXPECT_TRUE(is_uuid_v4(id));
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":")" + id +
                          R"(","method":"vesk/handshake","params":{"agent_id":")" +
                          client->agent_id() +
                          R"(","agent_info":{"capabilities":["pre_action","post_action",)"
                          R"("pre_prompt","query","batch"],"framework":"ovrin-vesk",)"
                          R"("version":"2.0.2"},"protocol_version":"2.0","session_id":")" +
                          client->session_id() + R"("}})");
  auto event = json::parse(lines[1]);
  ASSERT_TRUE(event);
  const Value& params = (*event)["params"];
  EXPECT_EQ(params["event_type"].as_string(), "pre_action");
  EXPECT_EQ(params["depth"].as_u64(), 0u);
  // An event without metadata carries no metadata key at all.
  EXPECT_FALSE(params.contains("metadata"));
  // Timestamps are UTC with an explicit +00:00 offset.
  EXPECT_THAT(params["timestamp"].as_string(), ::testing::EndsWith("+00:00"));
  auto note = json::parse(lines[3]);
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->contains("id"));
  EXPECT_EQ((*note)["params"]["event_type"].as_string(), "post_action");
}

// Replies come back reversed in one write, with CRLF, behind an unknown id and a line that is
// not UTF-8: each still reaches its own waiter and the reader goes on.
TEST(VeskStdio, RepliesRoutedByIdWhateverComesAround) {
  Harness h;
  // The scenario names change how the harness writes its replies; the script's two block reasons
  // tell the concurrent requests apart.
  auto client = connected(h.config(
      {"reversed", "crlf", "unknown-id", "non-utf8"},
      R"({"pre_action":[{"decision":"block","reason":"first"},{"decision":"block","reason":"second"}]})"));
  ASSERT_TRUE(run(client->handshake()));
  // The second round shows that the reader is still routing after the first batch of odd input.
  for (int round = 0; round < 2; ++round) {
    // Both requests are in flight at once, so the harness can answer them in one write and in
    // either order.
    rt::JoinSet<Result<Decision, VeskError>> both;
    both.spawn(send(client, VeskEventType::PreAction, Value::object({{"n", 1}})));
    both.spawn(send(client, VeskEventType::PreAction, Value::object({{"n", 2}})));
    std::vector<std::string> reasons;
    for (int i = 0; i < 2; ++i) {
      auto r = run(both.join_next());
      // r, *r and **r are each checked before ***r is read; std::get throws if the decision is not
      // a block.
      ASSERT_TRUE(r && *r && **r) << round;
      reasons.push_back(std::get<BlockDecision>(***r).reason);
    }
    EXPECT_EQ(reasons.size(), 2u);
  }
}

// Signal 0 sends nothing and only checks that the process exists; ESRCH means there is no such
// process, so a zombie that has not been reaped still counts as present.
bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Fail or cancel at each step of connect -> handshake -> event: the right error within the
// 10 s limit, nothing left waiting, and the child ended and reaped once the client goes (a
// zombie would still answer kill 0).
TEST(VeskStdio, FailOrCancelAtEachStep) {
  using testing::Ending;
  using testing::Step;
  // Each case gives its scenarios, the step it acts at, whether that step fails or is cancelled,
  // and the expected texts; run_steps reads the remaining fields.
  const testing::StepCase cases[] = {
      {"missing program", {"missing-program"}, Step::connect, Ending::fails,
       "Transport error: Failed to spawn process: ", ""},
      {"killed before the handshake", {}, Step::handshake, Ending::fails, "Connection closed",
       "Connection closed", true},
      {"silent handshake", {"handshake-silent"}, Step::handshake, Ending::fails,
       "Timeout after 10000ms", ""},
      {"handshake error", {"handshake-error"}, Step::handshake, Ending::fails,
       "Protocol error: Handshake failed: denied", ""},
      {"handshake without result", {"handshake-missing"}, Step::handshake, Ending::fails,
       "Protocol error: Missing result", ""},
      {"unreadable handshake", {"handshake-garbage"}, Step::handshake, Ending::fails,
       "Serialization error: missing field `harness_info`", ""},
      {"handshake cancelled", {"handshake-silent"}, Step::handshake, Ending::cancelled, "",
       "allow"},
      {"exits after the handshake", {"exits"}, Step::event, Ending::fails, "Connection closed",
       "Connection closed", true},
      {"silent on events", {"silent"}, Step::event, Ending::fails, "Timeout after 10000ms", ""},
      // The write that fills the pipe gives up and the transport refuses everything after it.
      {"stops reading", {"stops-reading"}, Step::event, Ending::fails, "Timeout after 10000ms",
       "Connection closed", false, true},
      {"event cancelled", {"silent"}, Step::event, Ending::cancelled, "", "allow", false, false,
       VeskEventType::Heartbeat},
  };
  // The client holds its transport through the base type; every config here builds a stdio one.
  auto stdio_of = [](const std::shared_ptr<const VeskClient>& client) {
    return std::static_pointer_cast<const VeskStdioTransport>(client->transport());
  };
  // Each case gets its own Harness, and so its own record and child process.
  testing::for_each_case_at_once(cases, [&](const testing::StepCase& c) {
    Harness h;
    testing::StepHooks hooks;
    // Only the missing-program case uses a path that does not exist, so the spawn fails at
    // connect.
    hooks.config = c.scenarios == std::vector<std::string>{"missing-program"}
                       ? StdioTransportConfig{"/nonexistent/harness", {}}
                       : h.config(c.scenarios);
    // Kills the child outright, then waits until the reader has seen end of file and closed the
    // pending set, so the step under test meets a closed connection.
    hooks.end_harness = [&](const std::shared_ptr<const VeskClient>& client) {
      auto t = stdio_of(client);
      ::kill(t->pid(), SIGKILL);
      ASSERT_TRUE(rt::testing::eventually([&] { return t->reader_ended(); })) << c.name;
    };
    // A step counts as under way once the harness has the handshake line, or, for an event, the
    // line after it as well.
    hooks.under_way = [&](testing::Step s) {
      return h.lines().size() >= (s == Step::handshake ? 1u : 2u);
    };
    auto client = testing::run_steps(c, hooks);
    // Without a client there is no transport or child left to check.
    if (!client) return;
    auto t = stdio_of(client);
    // Every request must have removed its pending entry, however it ended.
    EXPECT_EQ(t->waiting(), 0u) << c.name;
    // The pid is copied first because both references must go before the link is destroyed, which
    // closes stdin and starts the grace wait.
    const int pid = t->pid();
    t.reset();
    client.reset();
    // eventually polls; a child that ignores the end of its input may take the full grace period.
    EXPECT_TRUE(rt::testing::eventually([&] { return gone(pid); })) << c.name;
  });
}

TEST(VeskStdio, UnixSocketIsNotSupported) {
  // Only stdio is implemented, so a Unix socket config fails at connect with a capability error.
  auto unix_socket = run(VeskClient::connect(UnixSocketTransportConfig{"/tmp/h.sock"}));
  ASSERT_FALSE(unix_socket);
  EXPECT_EQ(unix_socket.error().to_string(),
            "Capability not supported: Unix socket transport not yet implemented");
}

// Released, the child sees the end of its input; one that ignores it is killed after its grace
// time. Either way it is reaped (a zombie would still answer kill 0).
TEST(VeskStdio, ReleasedChildIsEndedAndReaped) {
  Harness h;
  auto polite = VeskStdioTransport::start("python3", h.config().args);
  // sleep never reads its input, so only the kill after the grace period ends it.
  auto stubborn = VeskStdioTransport::start("sleep", {"3600"});
  ASSERT_TRUE(polite && stubborn);
  const int a = (*polite)->pid(), b = (*stubborn)->pid();
  // Releasing each transport closes the child's stdin and hands the child to a task that waits out
  // the grace period.
  polite->reset();
  stubborn->reset();
  EXPECT_TRUE(rt::testing::eventually([&] { return gone(a) && gone(b); }));
}

// The harness's own helpers, in a session of their own too, end with its transport.
TEST(VeskStdio, WhatTheHarnessStartedEndsWithIt) {
  char dir[] = "/tmp/ovrin-vesk-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  // The shell starts a helper in a new session, which writes its pid to the file and sleeps; the
  // shell waits until the file is non-empty, then becomes cat, so it lives until its input closes.
  auto t = VeskStdioTransport::start(
      "sh", {"-c",
             "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0\" >/dev/null 2>&1 & "
             "while [ ! -s \"$0\" ]; do :; done; exec cat >/dev/null",
             pid_file});
  ASSERT_TRUE(t);
  int helper = 0;
  // Polls until the helper's pid can be read from the file.
  ASSERT_TRUE(rt::testing::eventually([&] {
    std::ifstream(pid_file) >> helper;
    return helper > 0;
  }));
  // The helper is outside the child's process group, so only reap_descendants can end it.
  t->reset();
  EXPECT_TRUE(rt::testing::eventually([&] { return gone(helper); })) << helper;
  ::kill(helper, SIGKILL);  // only ever reached by a helper that was left behind
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovrin::vesk
