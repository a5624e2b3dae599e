#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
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
  testing::HarnessRecord record;

  StdioTransportConfig config(std::vector<std::string> scenarios = {},
                              std::string decide = "") const {
    std::vector<std::string> extra;
    if (!decide.empty()) extra = {"--decide", decide};
    return {"python3", testing::harness_args(record, "--stdio", std::move(scenarios), extra)};
  }
  std::vector<std::string> lines() const { return record.lines(); }
};

std::shared_ptr<const VeskClient> connected(const StdioTransportConfig& c) {
  auto client = run(VeskClient::connect(c));
  if (!client) throw std::runtime_error(client.error().to_string());
  return *client;
}

TEST(VeskStdio, HandshakeAndEventsAsTheHarnessSeesThem) {
  Harness h;
  auto client = connected(h.config(
      {}, R"({"pre_action":[{"decision":"block","reason":"no"}],"pre_prompt":[{"decision":"defer","retry_after_ms":5}]})"));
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
  auto noted = run(send(client, VeskEventType::PostAction, Value::object({{"n", 1}})));
  ASSERT_TRUE(noted);
  EXPECT_TRUE(*noted == Decision(AllowDecision{}));
  // The notification is written before send_event returns; one more request flushes the order.
  ASSERT_TRUE(run(send(client, VeskEventType::Query, Value::object())));

  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 5u);
  auto first = json::parse(lines[0]);
  ASSERT_TRUE(first);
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
  EXPECT_FALSE(params.contains("metadata"));
  EXPECT_THAT(params["timestamp"].as_string(), ::testing::EndsWith("+00:00"));
  auto note = json::parse(lines[3]);
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->contains("id"));
  EXPECT_EQ((*note)["params"]["event_type"].as_string(), "post_action");
}

TEST(VeskStdio, HandshakeFailures) {
  struct Case {
    const char* scenario;
    const char* error;
  };
  const Case cases[] = {
      {"handshake-error", "Protocol error: Handshake failed: denied"},
      {"handshake-missing", "Protocol error: Missing result"},
      {"handshake-garbage", "Serialization error: missing field `harness_info`"},
  };
  for (const Case& c : cases) {
    Harness h;
    auto client = connected(h.config({c.scenario}));
    auto hello = run(client->handshake());
    ASSERT_FALSE(hello) << c.scenario;
    EXPECT_THAT(hello.error().to_string(), StartsWith(c.error)) << c.scenario;
  }
}

// Replies come back reversed in one write, with CRLF, behind an unknown id and a line that is
// not UTF-8: each still reaches its own waiter and the reader goes on.
TEST(VeskStdio, RepliesRoutedByIdWhateverComesAround) {
  Harness h;
  auto client = connected(h.config(
      {"reversed", "crlf", "unknown-id", "non-utf8"},
      R"({"pre_action":[{"decision":"block","reason":"first"},{"decision":"block","reason":"second"}]})"));
  ASSERT_TRUE(run(client->handshake()));
  for (int round = 0; round < 2; ++round) {
    rt::JoinSet<Result<Decision, VeskError>> both;
    both.spawn(send(client, VeskEventType::PreAction, Value::object({{"n", 1}})));
    both.spawn(send(client, VeskEventType::PreAction, Value::object({{"n", 2}})));
    std::vector<std::string> reasons;
    for (int i = 0; i < 2; ++i) {
      auto r = run(both.join_next());
      ASSERT_TRUE(r && *r && **r) << round;
      reasons.push_back(std::get<BlockDecision>(***r).reason);
    }
    EXPECT_EQ(reasons.size(), 2u);
  }
}

// A harness that has gone fails the waiting request and later ones at once, not after 10 s.
TEST(VeskStdio, DeadHarnessFailsAtOnce) {
  Harness h;
  auto client = connected(h.config({"exits"}));
  ASSERT_TRUE(run(client->handshake()));
  auto t = std::static_pointer_cast<const VeskStdioTransport>(client->transport());
  ASSERT_TRUE(rt::testing::eventually([&] { return t->reader_ended(); }));
  for (int i = 0; i < 2; ++i) {
    auto r = run(send(client, VeskEventType::PreAction, Value::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Connection closed");
  }
}

TEST(VeskStdio, SilentHarnessTimesOutAfterTenSeconds) {
  Harness h;
  auto client = connected(h.config({"handshake-silent"}));
  auto hello = run(client->handshake());
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().to_string(), "Timeout after 10000ms");
  auto t = std::static_pointer_cast<const VeskStdioTransport>(client->transport());
  EXPECT_EQ(t->waiting(), 0u);
}

// A harness that stops reading: the write that fills the pipe gives up after 10 s and the
// transport refuses everything after it.
TEST(VeskStdio, HarnessThatStopsReadingStaysBounded) {
  Harness h;
  auto client = connected(h.config({"stops-reading"}));
  ASSERT_TRUE(run(client->handshake()));
  Value big = Value::object({{"blob", std::string(1 << 20, 'x')}});
  auto r = run(send(client, VeskEventType::PostAction, big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Timeout after 10000ms");
  auto later = run(send(client, VeskEventType::PreAction, Value::object()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "Connection closed");
}

// A request given up by its caller leaves nothing behind, and the transport stays usable.
TEST(VeskStdio, AbandonedRequestLeavesNothingBehind) {
  Harness h;
  auto client = connected(h.config({"silent"}));
  ASSERT_TRUE(run(client->handshake()));
  auto t = std::static_pointer_cast<const VeskStdioTransport>(client->transport());
  rt::JoinHandle<Result<Decision, VeskError>> waiting =
      rt::spawn(send(client, VeskEventType::PreAction, Value::object()));
  ASSERT_TRUE(rt::testing::eventually([&] { return t->waiting() == 1; }));
  waiting.abort();
  auto gone = run(waiting.join());
  EXPECT_FALSE(gone);
  EXPECT_EQ(t->waiting(), 0u);
  EXPECT_TRUE(run(send(client, VeskEventType::Heartbeat, Value::object())));
}

TEST(VeskStdio, ConnectFailures) {
  auto missing = run(VeskClient::connect(StdioTransportConfig{"/nonexistent/harness", {}}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), StartsWith("Transport error: Failed to spawn process: "));
  auto unix_socket = run(VeskClient::connect(UnixSocketTransportConfig{"/tmp/h.sock"}));
  ASSERT_FALSE(unix_socket);
  EXPECT_EQ(unix_socket.error().to_string(),
            "Capability not supported: Unix socket transport not yet implemented");
}

bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Released, the child sees the end of its input; one that ignores it is killed after its grace
// time. Either way it is reaped (a zombie would still answer kill 0).
TEST(VeskStdio, ReleasedChildIsEndedAndReaped) {
  Harness h;
  auto polite = VeskStdioTransport::start("python3", h.config().args);
  auto stubborn = VeskStdioTransport::start("sleep", {"3600"});
  ASSERT_TRUE(polite && stubborn);
  const int a = (*polite)->pid(), b = (*stubborn)->pid();
  polite->reset();
  stubborn->reset();
  EXPECT_TRUE(rt::testing::eventually([&] { return gone(a) && gone(b); }));
}

}  // namespace
}  // namespace ovrin::vesk
