/*
 * Runs the stdio transport against a Python fixture server started in a named mode and checks what
 * reaches the caller: replies matched to their requests by id, unasked notifications queued up to
 * capacity, output freed by interrupted or timed-out calls, failures when the server exits or
 * stops reading, line order kept while the pipe is full, and the end of the server's whole process
 * tree. Most tests are parameterized over Waiting, so each scenario runs once awaited on a worker
 * and once blocking the test's own thread, covering both holders of the output. Scenario
 * coroutines turn each outcome into a string, so a whole run compares against one expected vector.
 */
#include "core/mcp/transport/stdio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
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

// A started server: the shared handle plus the child's pid, kept so a test can check afterwards
// that the process is gone.
struct Started {
  McpTransportHandle transport;
  int pid = 0;
};

// On a spawn failure the EXPECT records the message and the handle comes back null; pids().at(0)
// throws std::out_of_range if the spawner recorded no pid.
Started start(const std::string& mode, uint64_t timeout_secs = 30) {
  RecordingSpawner spawner;
  auto t = spawn_stdio_transport({"python3", fixture_args(mode), {}, timeout_secs}, spawner);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return {t ? *t : nullptr, spawner.pids().at(0)};
}

// A tools/call of the fixture's echo tool; the tests expect the reply's first content text to
// equal `text`.
JsonRpcRequest call(uint64_t id, std::string text) {
  return JsonRpcRequest::make(
      id, "tools/call",
      json::Value::object({{"name", json::Value("echo")},
                           {"arguments", json::Value::object({{"text", json::Value(text)}})}}));
}

// Reads result.content[0].text and dereferences `result` unchecked, so it is only for successful
// responses that carry a result.
std::string text_of(const JsonRpcResponse& r) {
  return (*r.result)["content"][0]["text"].as_string();
}

// Where the scenario's own requests wait: on a worker, where the reader thread reads for them,
// or blocked on the test's thread, which then reads the output itself for every request.
enum class Waiting { on_a_worker, on_the_callers_thread };

class StdioWaiting : public ::testing::TestWithParam<Waiting> {
 protected:
  // On a worker the task goes to run; otherwise this thread blocks on it, bounded by kDeadline. A
  // failed block and an empty optional (the deadline passed) both throw, so the test fails instead
  // of hanging.
  template <class T>
  T run_here_or_there(rt::Task<T> task, rt::BlockWatch watch = {}) {
    if (GetParam() == Waiting::on_a_worker) return run(std::move(task));
    auto r = rt::block_on_here(rt::timeout(rt::testing::kDeadline, std::move(task)), watch);
    if (!r) throw std::runtime_error(r.error().message());
    if (!*r) throw std::runtime_error("task did not finish before the deadline");
    return std::move(**r);
  }
};

// Instantiates every TEST_P of StdioWaiting twice, once for each Waiting value.
INSTANTIATE_TEST_SUITE_P(Both, StdioWaiting,
                         ::testing::Values(Waiting::on_a_worker, Waiting::on_the_callers_thread));

// Pairs the id with the reply text or the error message, so a result joined out of order can still
// be placed by its id.
rt::Task<std::pair<uint64_t, std::string>> echo(McpTransportHandle t, uint64_t id) {
  auto r = co_await t->request(call(id, "m" + std::to_string(id)));
  co_return std::pair{id, r ? text_of(*r) : r.error().message()};
}

// Two requests on workers and one here; the server answers all three at once, last first.
rt::Task<std::vector<std::string>> three_at_once(McpTransportHandle t) {
  // Ids 2 and 3 run on workers while id 1 is awaited here, making this task one of the waiters. A
  // result lands at out[id - 1], so id 3 goes to out[2]; a join that failed leaves its slot empty,
  // and the comparison then fails.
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
  // Three rounds show that handing the output between holders works repeatedly; releasing the only
  // handle afterwards must end the child.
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
  // Any successful reply counts the same; only failures are told apart, by their message.
  co_return r ? std::string("reply") : r.error().message();
}

TEST_P(StdioWaiting, WhatTheServerSendsUnaskedMeanwhileReachesTheQueue) {
  Started s = start("chatty");
  NotificationReceiver notes = s.transport->take_notifications();
  // In chatty mode the server sends notifications unasked while answering initialize; they must
  // reach the queue even while a request holds the output.
  EXPECT_EQ(run_here_or_there(initialize(s.transport)), "reply");
  std::size_t queued = 0;
  while (notes.try_recv()) ++queued;
  EXPECT_EQ(queued, kStdioNotificationCapacity);  // a full queue drops the rest
}

TEST_P(StdioWaiting, AnInterruptedCallGivesTheOutputUpForTheNext) {
  // The 3600 s limit cannot end the call within the test, so only the watch can. The expected
  // cancelled kind shows that the watch's predicate, true after 100 ms, ends the block. A request
  // with a new id must then still get its reply, which only works if the cancelled call gave the
  // output up.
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
  // The fixture surrounds its reply with stray output; the first reply's text must still match
  // exactly.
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

// The exit tool makes the server quit while its own request waits. That request must fail with
// "Response channel closed", and both the later request and the notification with kNotConnected.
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
  // Exit must leave the transport disconnected, not only fail the calls.
  EXPECT_FALSE(s.transport->is_connected());
}

// Initialize hangs, so the 1 s limit ends it. close is called twice to show a repeated close still
// succeeds; a request after it must fail as not connected.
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
  // `first` keeps the one real queue alive; the second call must get a queue that is already
  // closed.
  EXPECT_EQ(second.try_recv().error(), rt::TryRecvError::closed);
}

// Initialize then tools/list; yields the first error message, or "ok" once both are answered.
rt::Task<std::string> handshake_calls(McpTransportHandle t) {
  for (uint64_t id : {1, 2}) {
    JsonRpcRequest req = JsonRpcRequest::make(id, id == 1 ? "initialize" : "tools/list");
    auto r = co_await t->request(std::move(req));
    if (!r) co_return r.error().message();
  }
  co_return "ok";
}

// Against a server that answered the handshake and then reads nothing: a line bigger than the
// pipe, a small one behind it, a hundred at once and a notification. Every request fails at
// its limit, and nothing waits for the pipe.
rt::Task<std::vector<std::string>> calls_nobody_reads(McpTransportHandle t) {
  std::vector<std::string> out;
  // The 2u << 20 byte payload (2 MiB of 'b') is the line bigger than the pipe; the small request
  // is queued behind it.
  for (JsonRpcRequest req : {call(3, std::string(2u << 20, 'b')), call(4, "small")}) {
    auto r = co_await t->request(std::move(req));
    out.push_back(r ? std::string("reply") : r.error().message());
  }
  rt::JoinSet<std::pair<uint64_t, std::string>> set;
  // Ids 5 to 104, a hundred requests at once; only the ones ending in the 1 s timeout message are
  // counted.
  for (uint64_t id = 5; id < 105; ++id) set.spawn(echo(t, id));
  std::size_t timed_out = 0;
  while (auto next = co_await set.join_next()) {
    if (*next && (*next)->second == "MCP request timed out after 1s") ++timed_out;
  }
  out.push_back(std::to_string(timed_out) + " timed out");
  JsonRpcNotification note = JsonRpcNotification::make("notifications/x");
  auto sent = co_await t->notify(std::move(note));
  // Expected to succeed although nothing reads: notify completes once the line is queued.
  out.push_back(sent ? std::string("queued") : sent.error().message());
  co_return out;
}

TEST_P(StdioWaiting, AServerThatStopsReadingHoldsNoRequestPastItsLimit) {
  // The server answers the handshake and then stops reading for 3600 s, far longer than the test;
  // each request has a 1 s limit.
  Started s = start("deaf:3600", 1);
  ASSERT_EQ(run_here_or_there(handshake_calls(s.transport)), "ok");
  const auto since = rt::Clock::now();
  EXPECT_EQ(run_here_or_there(calls_nobody_reads(s.transport)),
            (std::vector<std::string>{"MCP request timed out after 1s",
                                      "MCP request timed out after 1s", "100 timed out",
                                      "queued"}));
  // Three rounds of the 1 s limit, with slack: none of them waited for the pipe.
  EXPECT_LT(rt::Clock::now() - since, std::chrono::seconds(10));
  // Releasing the handle must end the child, although its input pipe is still full.
  s.transport.reset();
  EXPECT_TRUE(gone(s.pid));
}

// What is queued while the server does not read reaches it whole and in order once it reads.
rt::Task<std::string> queued_in_order(McpTransportHandle t) {
  if (std::string ok = co_await handshake_calls(t); ok != "ok") co_return ok;
  // A 1 MiB notification (1u << 20 bytes of 'p') is queued first, so the 200 small ones behind it
  // must wait their turn.
  JsonRpcNotification big = JsonRpcNotification::make(
      "n/big", json::Value::object({{"pad", json::Value(std::string(1u << 20, 'p'))}}));
  (void)co_await t->notify(std::move(big));
  for (int i = 0; i < 200; ++i) {
    JsonRpcNotification n = JsonRpcNotification::make("n/" + std::to_string(i));
    (void)co_await t->notify(std::move(n));
  }
  JsonRpcRequest last = call(3, "last");
  auto r = co_await t->request(std::move(last));
  co_return r ? text_of(*r) : r.error().message();
}

TEST(StdioTransport, LinesQueuedWhileTheServerDoesNotReadKeepTheirOrder) {
  const std::string log = temp_file("mcp-order");
  RecordingSpawner spawner;
  // In this mode the fixture writes each line it reads to the log, so the test can check the order
  // in which lines arrived.
  auto t = spawn_stdio_transport({"python3", fixture_args("deaf:1", log), {}, 30}, spawner);
  ASSERT_TRUE(t);
  EXPECT_EQ(run(queued_in_order(*t)), "last");
  std::vector<std::string> methods;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    auto m = json::parse(line);
    // Shows only the first 100 characters, as a line may carry the 1 MiB pad.
    ASSERT_TRUE(m) << line.substr(0, 100);
    methods.push_back((*m)["method"].as_string());
  }
  // The expected order is the handshake, n/big, n/0 to n/199, then the final tools/call: 204
  // lines.
  std::vector<std::string> expected = {"initialize", "tools/list", "n/big"};
  for (int i = 0; i < 200; ++i) expected.push_back("n/" + std::to_string(i));
  expected.push_back("tools/call");
  EXPECT_EQ(methods, expected);
  std::filesystem::remove(log);
}

rt::Task<int> helper_pid(McpTransportHandle t) {
  auto r = co_await t->request(JsonRpcRequest::make(
      1, "tools/call", json::Value::object({{"name", json::Value("helper")}})));
  // The helper tool replies with the helper's pid as text; std::stoi throws on text that is not a
  // number, and a failed request yields 0, which the ASSERT_GT catches.
  co_return r ? std::stoi(text_of(*r)) : 0;
}

// A helper the server starts with setsid leaves its process group; it still ends with the
// transport, whether that is closed or only released.
TEST(StdioTransport, TheServersWholeTreeEndsWithTheTransport) {
  // The first pass closes the transport and then releases it; the second only releases it. Both
  // must end the helper and the server.
  for (bool closed : {true, false}) {
    Started s = start("orphan");
    const int helper = run(helper_pid(s.transport));
    ASSERT_GT(helper, 0);
    // Signal 0 only checks that the helper exists before the transport is ended.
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
  // The key's value is redacted as its own argument, "--Token=abc" after its "=" despite the
  // capital letter, "-v" is kept, and the quote inside a"b comes back escaped.
  auto t = spawn_stdio_transport(
      {"/nonexistent/mcp-server", {"--api-key", "s3cret", "--Token=abc", "-v", "a\"b"}, {}, 5},
      spawner);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "Failed to spawn MCP server: /nonexistent/mcp-server [\"--api-key\", \"[REDACTED]\", "
            "\"--Token=[REDACTED]\", \"-v\", \"a\\\"b\"]");
  ASSERT_NE(t.error().cause(), nullptr);
  // The spawn error keeps the system error as its cause, here a not-found error for the missing
  // program.
  EXPECT_TRUE(t.error().cause()->io_error()->is_not_found());
}

}  // namespace
}  // namespace ovrin::code
