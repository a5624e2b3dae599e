#include "core/session/run_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::eventually;
using rt::testing::run;
namespace ev = agent_events;

AgentEvent start(std::string id, std::string name) { return ev::ToolStart{id, name}; }
AgentEvent end(std::string id) { return ev::ToolEnd{id, "t", "out", 0, std::nullopt}; }
AgentEvent text(int i) { return ev::TextDelta{std::to_string(i)}; }

// The (id, name) pairs in flight, in listing order.
std::vector<std::pair<std::string, std::string>> in_flight(ActiveTools& tools) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ActiveToolEntry& e : run(tools.list())) out.emplace_back(e.id, e.name);
  return out;
}

rt::Task<void> track_all(ActiveToolsHandle tools, RunId run, std::vector<AgentEvent> events) {
  for (const AgentEvent& e : events) co_await track_tool_activity(*tools, run, e);
}

TEST(TrackToolActivity, EventsOpenAndCloseCallsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    Pairs expected;
  };
  const Case cases[] = {
      {"start then end", {start("a", "read"), start("b", "bash"), end("a")}, {{"b", "bash"}}},
      {"permission denied closes",
       {start("a", "write"), ev::PermissionDenied{"a", "write", json::Value(), "no"}},
       {}},
      {"confirmation required closes",
       {start("a", "bash"), ev::ConfirmationRequired{"a", "bash", json::Value(), 10}},
       {}},
      {"confirmation received closes",
       {start("a", "bash"), ev::ConfirmationReceived{"a", true, std::nullopt}},
       {}},
      {"confirmation timeout closes",
       {start("a", "bash"), ev::ConfirmationTimeout{"a", "rejected"}},
       {}},
      {"unknown id ignored", {start("a", "read"), end("zzz")}, {{"a", "read"}}},
      {"same id replaces", {start("a", "read"), start("a", "grep")}, {{"a", "grep"}}},
      {"other events ignored", {text(1), ev::TurnStart{1}, start("a", "ls")}, {{"a", "ls"}}},
      {"end before start leaves the start", {end("a"), start("a", "ls")}, {{"a", "ls"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = std::make_shared<ActiveTools>();
    run(track_all(tools, tools->begin_run(), c.events));
    EXPECT_EQ(in_flight(*tools), c.expected);
  }
}

TEST(TrackToolActivity, StartTimeIsNowAndAReplacedStartIsNewer) {
  auto tools = std::make_shared<ActiveTools>();
  const RunId r = tools->begin_run();
  const uint64_t before = now_unix_millis();
  run(track_all(tools, r, {start("a", "read")}));
  const uint64_t after = now_unix_millis();
  std::vector<ActiveToolEntry> listed = run(tools->list());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GE(listed[0].started_at_ms, before);
  EXPECT_LE(listed[0].started_at_ms, after);
  EXPECT_EQ(listed[0].run, r);

  run(tools->started(r, "a", "read", 1));          // an old start ...
  run(track_all(tools, r, {start("a", "read")}));  // ... replaced by a fresh one
  EXPECT_GE(run(tools->list())[0].started_at_ms, after);
}

// Two overlapping runs that happen to use the same call ids: each closes and clears only what
// it started itself.
TEST(ActiveTools, EachRunOwnsItsEntries) {
  auto tools = std::make_shared<ActiveTools>();
  const RunId a = tools->begin_run();
  const RunId b = tools->begin_run();
  ASSERT_NE(a, b);
  run(track_all(tools, a, {start("call_1", "read"), start("call_2", "bash")}));
  run(track_all(tools, b, {start("call_1", "grep")}));

  run(track_all(tools, a, {end("call_1")}));
  EXPECT_EQ(in_flight(*tools), (std::vector<std::pair<std::string, std::string>>{
                                   {"call_2", "bash"}, {"call_1", "grep"}}));

  EXPECT_EQ(run(tools->clear_run(a)), 1u);
  EXPECT_EQ(in_flight(*tools),
            (std::vector<std::pair<std::string, std::string>>{{"call_1", "grep"}}));
  EXPECT_EQ(run(tools->clear_run(a)), 0u);
  EXPECT_EQ(run(tools->clear_run(b)), 1u);
  EXPECT_TRUE(run(tools->list()).empty());
}

// Sends `count` text events, counting each send that completed.
rt::Task<void> produce(AgentEventSender tx, int count, std::shared_ptr<std::atomic<int>> sent) {
  for (int i = 0; i < count; ++i) {
    AgentEvent e = text(i);
    (void)co_await tx.send(std::move(e));
    sent->fetch_add(1);
  }
}

rt::Task<std::vector<std::string>> read_all(rt::mpsc::Receiver<AgentEvent> rx) {
  std::vector<std::string> out;
  for (;;) {
    Result<AgentEvent, rt::RecvError> e = co_await rx.recv();
    if (!e) co_return out;
    if (const auto* t = std::get_if<ev::TextDelta>(&*e)) {
      out.push_back(t->text);
    } else {
      out.push_back(std::string(e->tag()));
    }
    co_await rt::yield_now();  // a slow reader
  }
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Sends a run completes before it waits for a caller that does not read: both channels full
// and one event in the relay's hands.
constexpr int kStallPoint = 2 * static_cast<int>(kRunEventChannelCapacity) + 1;

struct Relayed {
  ActiveToolsHandle tools = std::make_shared<ActiveTools>();
  RunId run_id = tools->begin_run();
  std::optional<AgentEventSender> run_tx;
  std::optional<rt::mpsc::Receiver<AgentEvent>> caller_rx;
  rt::JoinHandle<RelayOutcome> relay;

  // A forwarding relay (drain-only without `forward`).
  explicit Relayed(bool forward = true, std::optional<rt::CancellationToken> cancel = {}) {
    auto [tx, rx] = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
    run_tx.emplace(std::move(tx));
    std::optional<AgentEventSender> caller;
    if (forward) {
      auto [ctx, crx] = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
      caller.emplace(std::move(ctx));
      caller_rx.emplace(std::move(crx));
    }
    relay = rt::spawn(
        relay_session_events(std::move(rx), tools, run_id, std::move(caller), std::move(cancel)));
  }
  RelayOutcome finish() {
    auto joined = run(relay.join());
    if (!joined) throw std::runtime_error(joined.error().message());
    return std::move(*joined);
  }
};

TEST(RelaySessionEvents, SlowReaderGetsEveryEventInOrder) {
  Relayed r;
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto producer = rt::spawn(produce(*r.run_tx, 700, sent));
  r.run_tx.reset();
  // The reader starts only once both channels are full, then takes one event at a time.
  ASSERT_TRUE(eventually([&] { return sent->load() >= kStallPoint; }));
  auto reader = rt::spawn(read_all(std::move(*r.caller_rx)));
  RelayOutcome out = r.finish();
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_FALSE(out.error_forwarded);
  ASSERT_TRUE(out.caller.has_value());
  out.caller.reset();  // ends the caller's stream
  auto got = run(reader.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, numbers(0, 700));
  ASSERT_TRUE(run(producer.join()));
}

// A caller that keeps its receiver and stops reading holds up its own run once both channels
// and the relay's hand are full; another run goes on meanwhile. Cancelling the stalled run's
// token lets its relay drain, so the run reaches its end; what the caller already holds stays.
TEST(RelaySessionEvents, NonReadingCallerStallsOnlyItsRunUntilCancelled) {
  rt::CancellationToken cancel;
  Relayed stalled(true, cancel);
  auto stalled_sent = std::make_shared<std::atomic<int>>(0);
  auto stalled_run = rt::spawn(produce(*stalled.run_tx, 700, stalled_sent));
  stalled.run_tx.reset();
  ASSERT_TRUE(eventually([&] { return stalled_sent->load() >= kStallPoint; }));

  Relayed other;
  auto other_sent = std::make_shared<std::atomic<int>>(0);
  auto other_run = rt::spawn(produce(*other.run_tx, 700, other_sent));
  other.run_tx.reset();
  auto other_reader = rt::spawn(read_all(std::move(*other.caller_rx)));
  ASSERT_TRUE(run(other_run.join()));
  EXPECT_EQ(other.finish().dropped, 0u);  // the outcome goes, and with it the stream
  auto other_got = run(other_reader.join());
  ASSERT_TRUE(other_got);
  EXPECT_EQ(other_got->size(), 700u);

  EXPECT_EQ(stalled_sent->load(), kStallPoint);
  EXPECT_FALSE(stalled_run.is_finished());

  cancel.cancel();
  ASSERT_TRUE(run(stalled_run.join()));
  RelayOutcome out = stalled.finish();
  EXPECT_EQ(out.dropped, 700u - kRunEventChannelCapacity);
  ASSERT_TRUE(out.caller.has_value());
  out.caller.reset();
  EXPECT_EQ(run(read_all(std::move(*stalled.caller_rx))), numbers(0, 256));
}

TEST(RelaySessionEvents, GoneCallerStopsForwardingButNotTracking) {
  Relayed r;
  r.caller_rx.reset();
  auto sent = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(run(r.run_tx->send(start("a", "bash"))));
  run(produce(*r.run_tx, 3, sent));
  ASSERT_TRUE(run(r.run_tx->send(start("b", "read"))));
  ASSERT_TRUE(run(r.run_tx->send(end("a"))));
  r.run_tx.reset();
  RelayOutcome out = r.finish();
  EXPECT_FALSE(out.caller.has_value());
  EXPECT_EQ(out.dropped, 6u);
  EXPECT_EQ(in_flight(*r.tools), (std::vector<std::pair<std::string, std::string>>{{"b", "read"}}));
}

TEST(RelaySessionEvents, DrainOnlyTracksAndEndsWithTheRun) {
  Relayed r(false);
  auto sent = std::make_shared<std::atomic<int>>(0);
  // More than the channel holds: nobody reads but the relay.
  auto producer = rt::spawn(produce(*r.run_tx, 600, sent));
  ASSERT_TRUE(run(r.run_tx->send(start("a", "glob"))));
  r.run_tx.reset();
  ASSERT_TRUE(run(producer.join()));
  RelayOutcome out = r.finish();
  EXPECT_FALSE(out.caller.has_value());
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_EQ(in_flight(*r.tools), (std::vector<std::pair<std::string, std::string>>{{"a", "glob"}}));
}

// The stream of a failed run ends with one error event, whether the run sent it or not.
TEST(CloseRunStream, FailedRunEndsWithOneErrorEvent) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> run_events;
    std::optional<std::string> failure;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"success",
       {text(1), ev::AgentEnd{"done", {}, std::nullopt}},
       std::nullopt,
       {"1", "agent_end"}},
      {"failure without error event",
       {text(1)},
       "Operation cancelled by user",
       {"1", "error:Operation cancelled by user"}},
      {"failure with its own error event",
       {text(1), ev::Error{"LLM call failed: boom"}},
       "LLM call failed: boom",
       {"1", "error:LLM call failed: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed r;
    for (const AgentEvent& e : c.run_events) ASSERT_TRUE(run(r.run_tx->send(e)));
    r.run_tx.reset();
    run(close_run_stream(r.finish(), c.failure));
    std::vector<std::string> got;
    for (;;) {
      auto e = r.caller_rx->try_recv();
      if (!e) {
        EXPECT_EQ(e.error(), rt::TryRecvError::closed);
        break;
      }
      if (const auto* t = std::get_if<ev::TextDelta>(&*e)) {
        got.push_back(t->text);
      } else if (const auto* err = std::get_if<ev::Error>(&*e)) {
        got.push_back("error:" + err->message);
      } else {
        got.emplace_back(e->tag());
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// After a cancel the closing error goes only into free room: a full, unread stream still
// closes instead of holding the clean-up.
TEST(CloseRunStream, CancelledRunDoesNotWaitForANonReader) {
  rt::CancellationToken cancel;
  Relayed r(true, cancel);
  auto sent = std::make_shared<std::atomic<int>>(0);
  run(produce(*r.run_tx, static_cast<int>(kRunEventChannelCapacity), sent));
  r.run_tx.reset();
  RelayOutcome out = r.finish();
  cancel.cancel();
  run(close_run_stream(std::move(out), std::string("Operation cancelled by user"), cancel));
  EXPECT_EQ(run(read_all(std::move(*r.caller_rx))), numbers(0, 256));
}

}  // namespace
}  // namespace ovrin::code
