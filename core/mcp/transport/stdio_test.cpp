#include "core/mcp/transport/stdio.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/mcp/mcp_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/join_set.hpp"

namespace ovrin::code {
namespace {

using namespace mcp_testing;
using rt::testing::run;

struct Started {
  McpTransportHandle transport;
  int pid = 0;
};

Started start(const std::string& mode, uint64_t timeout_secs = 30) {
  RecordingSpawner spawner;
  auto t = spawn_stdio_transport({"python3", fixture_args(mode), {}, timeout_secs}, spawner);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return {t ? *t : nullptr, spawner.pids().at(0)};
}

JsonRpcRequest call(uint64_t id, std::string text) {
  return JsonRpcRequest::make(
      id, "tools/call",
      json::Value::object({{"name", json::Value("echo")},
                           {"arguments", json::Value::object({{"text", json::Value(text)}})}}));
}

std::string text_of(const JsonRpcResponse& r) {
  return (*r.result)["content"][0]["text"].as_string();
}

// Where the scenario's own requests wait: on a worker, where the reader thread reads for them,
// or blocked on the test's thread, which then reads the output itself for every request.
enum class Waiting { on_a_worker, on_the_callers_thread };

class StdioWaiting : public ::testing::TestWithParam<Waiting> {
 protected:
  template <class T>
  T run_here_or_there(rt::Task<T> task, rt::BlockWatch watch = {}) {
    if (GetParam() == Waiting::on_a_worker) return run(std::move(task));
    auto r = rt::block_on_here(rt::timeout(rt::testing::kDeadline, std::move(task)), watch);
    if (!r) throw std::runtime_error(r.error().message());
    if (!*r) throw std::runtime_error("task did not finish before the deadline");
    return std::move(**r);
  }
};

INSTANTIATE_TEST_SUITE_P(Both, StdioWaiting,
                         ::testing::Values(Waiting::on_a_worker, Waiting::on_the_callers_thread));

rt::Task<std::pair<uint64_t, std::string>> echo(McpTransportHandle t, uint64_t id) {
  auto r = co_await t->request(call(id, "m" + std::to_string(id)));
  co_return std::pair{id, r ? text_of(*r) : r.error().message()};
}

// Two requests on workers and one here; the server answers all three at once, last first.
rt::Task<std::vector<std::string>> three_at_once(McpTransportHandle t) {
  rt::JoinSet<std::pair<uint64_t, std::string>> set;
  for (uint64_t id : {2, 3}) set.spawn(echo(t, id));
  std::vector<std::string> out(3);
  out[0] = (co_await echo(t, 1)).second;
  while (auto next = co_await set.join_next()) {
    if (*next) out[(*next)->first - 1] = (*next)->second;
  }
  co_return out;
}

TEST_P(StdioWaiting, RepliesOutOfOrderReachTheirRequests) {
  Started s = start("reverse");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run_here_or_there(three_at_once(s.transport)),
              (std::vector<std::string>{"m1", "m2", "m3"}));
  }
  s.transport.reset();
  EXPECT_TRUE(gone(s.pid));
}

rt::Task<std::string> initialize(McpTransportHandle t) {
  auto r = co_await t->request(JsonRpcRequest::make(1, "initialize"));
  co_return r ? std::string("reply") : r.error().message();
}

TEST_P(StdioWaiting, WhatTheServerSendsUnaskedMeanwhileReachesTheQueue) {
  Started s = start("chatty");
  NotificationReceiver notes = s.transport->take_notifications();
  EXPECT_EQ(run_here_or_there(initialize(s.transport)), "reply");
  std::size_t queued = 0;
  while (notes.try_recv()) ++queued;
  EXPECT_EQ(queued, kStdioNotificationCapacity);  // a full queue drops the rest
}

TEST_P(StdioWaiting, AnInterruptedCallGivesTheOutputUpForTheNext) {
  Started s = start("hang:initialize", 3600);
  const auto since = rt::Clock::now();
  rt::BlockWatch watch{std::chrono::milliseconds(10),
                       [&] { return rt::Clock::now() - since > std::chrono::milliseconds(100); }};
  auto call = rt::timeout(rt::testing::kDeadline, initialize(s.transport));
  auto r = GetParam() == Waiting::on_the_callers_thread ? rt::block_on_here(std::move(call), watch)
                                                        : rt::block_on(std::move(call), watch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::JoinErrorKind::cancelled);
  EXPECT_LT(rt::Clock::now() - since, std::chrono::seconds(5));
  EXPECT_EQ(run_here_or_there(echo(s.transport, 2)).second, "m2");
}

rt::Task<Result<JsonRpcResponse, GeneralError>> one(McpTransportHandle t, JsonRpcRequest r) {
  co_return co_await t->request(std::move(r));
}

TEST_P(StdioWaiting, NoiseOnTheStreamsLeavesTheReplyIntact) {
  Started s = start("noise");
  auto r = run_here_or_there(one(s.transport, call(1, "hi")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text_of(*r), "hi\xEF\xBF\xBD");
  // A line over the limit carrying the id is skipped; the reply after it counts.
  auto big = run_here_or_there(one(s.transport, JsonRpcRequest::make(
                                      2, "tools/call", json::Value::object({{"name", json::Value("big")}}))));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(text_of(*big), "after");
}

rt::Task<std::vector<std::string>> exit_mid_call(McpTransportHandle t) {
  std::vector<std::string> out;
  JsonRpcRequest exit = JsonRpcRequest::make(1, "tools/call", json::Value::object({{"name", json::Value("exit")}}));
  auto r = co_await t->request(std::move(exit));
  out.push_back(r ? std::string("reply") : r.error().message());
  JsonRpcRequest second = call(2, "x");
  auto later = co_await t->request(std::move(second));
  out.push_back(later ? std::string("reply") : later.error().message());
  JsonRpcNotification note = JsonRpcNotification::make("x");
  auto n = co_await t->notify(std::move(note));
  out.push_back(n ? std::string("sent") : n.error().message());
  co_return out;
}

TEST_P(StdioWaiting, AServerThatExitsFailsWaitingAndLaterRequests) {
  // The limit is far beyond the test's deadline: only the exit may end the wait.
  Started s = start("normal", 3600);
  EXPECT_EQ(run_here_or_there(exit_mid_call(s.transport)),
            (std::vector<std::string>{"Response channel closed", "Transport not connected",
                                      "Transport not connected"}));
  EXPECT_FALSE(s.transport->is_connected());
}

rt::Task<std::vector<std::string>> hang_then_close(McpTransportHandle t) {
  std::vector<std::string> out;
  JsonRpcRequest init = JsonRpcRequest::make(1, "initialize");
  auto r = co_await t->request(std::move(init));
  out.push_back(r ? std::string("reply") : r.error().message());
  (void)co_await t->close();
  (void)co_await t->close();
  JsonRpcRequest second = call(2, "x");
  auto after = co_await t->request(std::move(second));
  out.push_back(after ? std::string("reply") : after.error().message());
  co_return out;
}

TEST_P(StdioWaiting, TimeOutThenCloseKillsTheServer) {
  Started s = start("hang:initialize", 1);
  EXPECT_EQ(run_here_or_there(hang_then_close(s.transport)),
            (std::vector<std::string>{"MCP request timed out after 1s", "Transport not connected"}));
  EXPECT_FALSE(s.transport->is_connected());
  EXPECT_TRUE(gone(s.pid));
  // The queue is handed out once.
  auto first = s.transport->take_notifications();
  auto second = s.transport->take_notifications();
  EXPECT_EQ(second.try_recv().error(), rt::TryRecvError::closed);
}

rt::Task<int> helper_pid(McpTransportHandle t) {
  auto r = co_await t->request(JsonRpcRequest::make(
      1, "tools/call", json::Value::object({{"name", json::Value("helper")}})));
  co_return r ? std::stoi(text_of(*r)) : 0;
}

// A helper the server starts with setsid leaves its process group; it still ends with the
// transport, whether that is closed or only released.
TEST(StdioTransport, TheServersWholeTreeEndsWithTheTransport) {
  for (bool closed : {true, false}) {
    Started s = start("orphan");
    const int helper = run(helper_pid(s.transport));
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, 0), 0);
    if (closed) {
      run([](McpTransportHandle t) -> rt::Task<void> { (void)co_await t->close(); }(s.transport));
    }
    s.transport.reset();
    EXPECT_TRUE(gone(helper)) << (closed ? "closed" : "released");
    EXPECT_TRUE(gone(s.pid));
  }
}

TEST(StdioTransport, SpawnFailureNamesCommandAndHidesSecrets) {
  RecordingSpawner spawner;
  auto t = spawn_stdio_transport(
      {"/nonexistent/mcp-server", {"--api-key", "s3cret", "--Token=abc", "-v", "a\"b"}, {}, 5},
      spawner);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "Failed to spawn MCP server: /nonexistent/mcp-server [\"--api-key\", \"[REDACTED]\", "
            "\"--Token=[REDACTED]\", \"-v\", \"a\\\"b\"]");
  ASSERT_NE(t.error().cause(), nullptr);
  EXPECT_TRUE(t.error().cause()->io_error()->is_not_found());
}

}  // namespace
}  // namespace ovrin::code
