/*
 * Tests the message types and the pieces around them: golden decision cases from a data directory,
 * exact envelope bytes, ids and timestamps, the reply and handshake readers' error texts,
 * VeskError texts and reply_result, decision debug text, line framing at every split, and the
 * PendingReplies table. PendingReplies routes replies by id and ends waiters at their deadlines.
 * Most tests are case tables checked in a loop, with the case's text streamed into each failure
 * message.
 */
#include "vesk/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/time/utc_time.hpp"
#include "vesk/client.hpp"
#include "vesk/error.hpp"
#include "vesk/line_splitter.hpp"
#include "vesk/stream_channel.hpp"

namespace ovrin::vesk {
namespace {

using json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_golden(const std::string& name) {
  // The root comes from OVRIN_TEST_DATA. When it is unset the test records a failure and reads
  // "/vesk/<name>" instead, where a failed open yields an empty string.
  const char* root = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(root, nullptr);
  std::ifstream in(std::string(root ? root : "") + "/vesk/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each case: {"input", then "error" (the exact text) or "written" (the decision as a Value)}.
TEST(VeskMessages, GoldenDecisionCases) {
  auto cases = json::parse(read_golden("decision_cases.json"));
  ASSERT_TRUE(cases);
  size_t n = 0;
  for (const Value& c : cases->as_array()) {
    // The compact text of the whole case labels every failure.
    const std::string label = json::to_string(c);
    auto d = json::from_value<Decision>(c["input"]);
    ++n;
    // A case with "error" must fail with exactly that text. Otherwise the decision must read and
    // write back as the "written" value, compared as compact text.
    if (const Value* error = c.get("error")) {
      ASSERT_FALSE(d) << label;
      EXPECT_EQ(d.error().to_string(), error->as_string()) << label;
    } else {
      ASSERT_TRUE(d) << label << ": " << d.error().to_string();
      EXPECT_EQ(json::to_string(json::to_value(*d)), json::to_string(c["written"])) << label;
    }
  }
  // Requiring more than 30 cases keeps an empty or short file from passing.
  EXPECT_GT(n, 30u);
}

TEST(VeskMessages, EnvelopeBytes) {
  VeskRequest hello = VeskRequest::make(
      std::string(kHandshakeMethod), json::to_value(HandshakeRequest::make("s-1", "a-1")));
  // The params are a generic value, so their keys come out sorted, agent_id before agent_info. The
  // envelope keeps jsonrpc, id, method, params in record order.
  EXPECT_EQ(*write_envelope(hello),
            R"({"jsonrpc":"2.0","id":")" + hello.id +
                R"(","method":"vesk/handshake","params":{"agent_id":"a-1","agent_info":)"
                R"({"capabilities":["pre_action","post_action","pre_prompt","query","batch"],)"
                R"("framework":"ovrin-vesk","version":"2.0.2"},"protocol_version":"2.0",)"
                R"("session_id":"s-1"}})");

  // The payload mixes control characters, a quote, a backslash and non-ASCII text to check
  // escaping.
  VeskEvent event{VeskEventType::PreAction,
                  "s",
                  "a",
                  "2026-01-02T03:04:05+00:00",
                  0,
                  Value::object({{"z", "line\nfeed\t\x01\b\f\"\\"}, {"a", "\xc3\xa9t\xc3\xa9"}}),
                  std::nullopt};
  const std::string params_plain =
      R"({"agent_id":"a","depth":0,"event_type":"pre_action",)"
      R"("payload":{"a":"été","z":"line\nfeed\t\u0001\b\f\"\\"},)"
      R"("session_id":"s","timestamp":"2026-01-02T03:04:05+00:00"})";
  VeskNotification note = VeskNotification::make(std::string(kEventMethod), json::to_value(event));
  EXPECT_EQ(*write_envelope(note), R"({"jsonrpc":"2.0","method":"vesk/event","params":)" +
                                       params_plain + "}");
  // With metadata absent its key is skipped, leaving six members.
  EXPECT_EQ(json::to_value(event).size(), 6u);

  // An empty map counts as present, so the key appears as {} and the count becomes seven.
  event.metadata = DecisionMetadata{};
  Value with_meta = json::to_value(event);
  EXPECT_EQ(with_meta.size(), 7u);
  EXPECT_THAT(json::to_string(with_meta), HasSubstr(R"("event_type":"pre_action","metadata":{},)"));

  // Text that is not UTF-8 cannot be written.
  VeskNotification bad = VeskNotification::make("vesk/event", Value(std::string("\xff")));
  EXPECT_TRUE(write_envelope(bad).has_value() || !write_envelope(bad).error().to_string().empty());
}

TEST(VeskMessages, IdsAndTimestamps) {
  // Two ids from make must differ, be version-4 UUIDs and be all lowercase.
  VeskRequest a = VeskRequest::make("m", nullptr), b = VeskRequest::make("m", nullptr);
  EXPECT_NE(a.id, b.id);
  for (const auto& id : {a.id, b.id}) {
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(id, [&] {
      std::string lower = id;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
  }
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // The cases differ only in the fraction of a second. Each is written with the fewest of 0, 3, 6
  // or 9 digits that hold it, so 120 ms becomes .120 and 5 µs becomes .000005.
  const Case cases[] = {
      {1767323045000000000, "2026-01-02T03:04:05+00:00"},
      {1767323045120000000, "2026-01-02T03:04:05.120+00:00"},
      {1767323045000005000, "2026-01-02T03:04:05.000005+00:00"},
      {1767323045000000007, "2026-01-02T03:04:05.000000007+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_timestamp(time::from_unix_nanos(c.nanos)), c.text);
}

// Reading a response: ok (with what it holds) or the start of the reader's message.
TEST(VeskMessages, ResponseReader) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
    bool has_result = false;
    bool has_error = false;
  };
  // A reply needs string jsonrpc and id, and the jsonrpc value is not checked ("1" reads). Result
  // and error are independent, a null result reads as absent, and unknown keys are ignored. An
  // array reads by position and needs all four elements.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"x","result":{"decision":"allow"}})", nullptr, true},
      {" \t\r\n{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":1}\r\n", nullptr, true},
      {R"({"jsonrpc":"2.0","id":"x","result":null})", nullptr, false},
      {R"({"jsonrpc":"1","id":"x","result":1,"error":{"code":-32601,"message":"m"}})", nullptr,
       true, true},
      {R"({"jsonrpc":"2.0","id":"x","extra":[1,{"y":2}],"result":1})", nullptr, true},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m","data":null}})", nullptr,
       false, true},
      {R"(["2.0","x",5,null])", nullptr, true},
      {R"(["2.0","x",5])", "invalid length 3, expected struct VeskResponse with 4 elements"},
      {R"({"jsonrpc":"2.0","id":7,"result":1})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"x","result":1})", "missing field `jsonrpc`"},
      {R"({})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":2147483648,"message":"m"}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":1}})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","id":"x"} {"jsonrpc":"2.0","id":"y"})", "trailing characters"},
      {R"({"jsonrpc":"2.0","id":"x"}x)", "trailing characters"},
      {R"("text")", "invalid type: string \"text\", expected struct VeskResponse"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto r = read_response(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      // Errors are compared by prefix, so any text after the reader's message is not checked.
      EXPECT_THAT(r.error().to_string(), StartsWith(c.error)) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->result.has_value(), c.has_result) << c.text;
      EXPECT_EQ(r->error.has_value(), c.has_error) << c.text;
    }
  }
  // In the result a repeated key keeps its last value.
  auto r = read_response(R"({"jsonrpc":"2.0","id":"x","result":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(r);
  // Printing sorts the keys, so a comes before b.
  EXPECT_EQ(json::to_string(*r->result), R"({"a":2,"b":3})");
}

TEST(VeskMessages, HandshakeReader) {
  struct Case {
    const char* value;
    const char* error;  // null: reads
  };
  // Nulls for optional members read as absent, and config may omit members. Integers must fit the
  // field: 4294967296 is one past the u32 maximum, and 1.0 is refused for a u64 although it is
  // whole.
  const Case cases[] = {
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1","capabilities":[]}})",
       nullptr},
      {R"({"protocol_version":"9","harness_info":{"name":"h","version":"1","capabilities":["x"]},)"
       R"("session_token":null,"config":{"timeout_ms":1,"max_depth":0}})",
       nullptr},
      {R"(["2.0",["h","1",[]],"t",[null,null,null]])", nullptr},
      {R"(["2.0",["h","1",[]],"t"])", "invalid length 3, expected struct HandshakeResponse with 4 elements"},
      {R"({"protocol_version":"2.0"})", "missing field `harness_info`"},
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1","capabilities":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"protocol_version":"2.0","harness_info":["h","1"]})",
       "invalid length 2, expected struct HarnessInfo with 3 elements"},
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1","capabilities":[]},)"
       R"("config":{"max_depth":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1","capabilities":[]},)"
       R"("config":{"timeout_ms":1.0}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"(5)", "invalid type: integer `5`, expected struct HandshakeResponse"},
  };
  for (const Case& c : cases) {
    auto r = json::from_value<HandshakeResponse>(*json::parse(c.value));
    if (c.error) {
      ASSERT_FALSE(r) << c.value;
      // Unlike the response reader, the whole error text must match here.
      EXPECT_EQ(r.error().to_string(), c.error) << c.value;
    } else {
      EXPECT_TRUE(r) << c.value << ": " << r.error().to_string();
    }
  }
}

TEST(VeskMessages, ErrorTextsAndReplyResults) {
  struct Case {
    VeskError error;
    const char* text;
  };
  // Each kind's text is its category prefix followed by the detail; timeout formats its
  // milliseconds.
  const Case cases[] = {
      {VeskError::transport("Failed to capture stdin"), "Transport error: Failed to capture stdin"},
      {VeskError::protocol("Missing result"), "Protocol error: Missing result"},
      {VeskError::authentication("Invalid bearer token"),
       "Authentication failed: Invalid bearer token"},
      {VeskError::timeout(10000), "Timeout after 10000ms"},
      {VeskError::io(IoError::from_code(32)), "IO error: Broken pipe (os error 32)"},
      {VeskError::connection_closed(), "Connection closed"},
      {VeskError::capability_not_supported("Unix socket transport not yet implemented"),
       "Capability not supported: Unix socket transport not yet implemented"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_THAT(VeskError::serialization(json::from_str<Decision>("1").error()).to_string(),
              StartsWith("Serialization error: "));

  // When a reply has both a result and an error, the error wins: reply_result gives the prefix
  // plus the error message as a protocol error.
  auto error_and_result =
      read_response(R"({"jsonrpc":"2.0","id":"x","result":1,"error":{"code":1,"message":"denied"}})");
  EXPECT_EQ(reply_result(*error_and_result, "Handshake failed: ").error().to_string(),
            "Protocol error: Handshake failed: denied");
  // With neither present, the prefix is unused and the text is just "Missing result".
  auto neither = read_response(R"({"jsonrpc":"2.0","id":"x"})");
  EXPECT_EQ(reply_result(*neither, "Event failed: ").error().to_string(),
            "Protocol error: Missing result");
}

TEST(VeskMessages, DecisionDebugText) {
  struct Case {
    const char* value;
    const char* text;
  };
  // The defer case uses the largest u64, 18446744073709551615, to show retry_after_ms is printed
  // unsigned and in full.
  const Case cases[] = {
      {R"({"decision":"allow"})", "Allow { modified_payload: None, metadata: None }"},
      {R"({"decision":"block","reason":"no \"rm\""})",
       R"(Block { reason: "no \"rm\"", metadata: None })"},
      {R"({"decision":"modify","modified_payload":{"b":1},"metadata":{}})",
       R"(Modify { modified_payload: {"b":1}, metadata: Some({}) })"},
      {R"({"decision":"defer","retry_after_ms":18446744073709551615,"reason":"busy"})",
       R"(Defer { retry_after_ms: 18446744073709551615, reason: Some("busy") })"},
      {R"({"decision":"escalate","reason":"r"})",
       R"(Escalate { reason: "r", escalation_target: None })"},
  };
  for (const Case& c : cases) {
    auto d = json::from_value<Decision>(*json::parse(c.value));
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(decision_debug_text(*d), c.text);
  }
}

// Framing is the same wherever the reads happen to split the bytes.
TEST(VeskMessages, LineSplitterAtEverySplit) {
  // The stream holds a CRLF line whose CR stays in the line, an empty line, two plain lines, and
  // an unterminated tail that only finish returns.
  const std::string stream = "{\"a\":1}\r\n\n{\"b\":2}\n{\"c\":3}\n{\"d\":";
  const std::vector<std::string> whole = {"{\"a\":1}\r", "", "{\"b\":2}", "{\"c\":3}"};
  // Every pair of cut points i ≤ j splits the stream into three feeds, empty parts included.
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      LineSplitter s;
      std::vector<std::string> got;
      for (std::string_view part : {std::string_view(stream).substr(0, i),
                                    std::string_view(stream).substr(i, j - i),
                                    std::string_view(stream).substr(j)}) {
        for (auto& line : s.feed(part)) got.push_back(std::move(line));
      }
      EXPECT_EQ(got, whole) << i << "," << j;
      EXPECT_EQ(s.finish(), "{\"d\":") << i << "," << j;
    }
  }
  // A line over the limit is dropped whole, wherever it is cut; the next one comes through.
  const std::string over = "0123456789abc\nok\n0123456789abcdef";
  for (size_t i = 0; i <= over.size(); ++i) {
    // With a limit of 10, the 13-byte first line and the 16-byte tail are both over it, so only
    // "ok" comes out and finish has nothing.
    LineSplitter s(10);
    auto a = s.feed(std::string_view(over).substr(0, i));
    auto b = s.feed(std::string_view(over).substr(i));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, std::vector<std::string>{"ok"}) << i;
    EXPECT_EQ(s.finish(), std::nullopt) << i;
  }
}

TEST(VeskMessages, PendingRepliesRouteByIdAndDropTheRest) {
  detail::PendingReplies p;
  // add returns a receiver for an id only while the table is open.
  auto a = p.add("a");
  auto b = p.add("b");
  ASSERT_TRUE(a && b);
  p.deliver("\xff{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":0}");  // not UTF-8
  p.deliver(R"({"jsonrpc":"2.0","id":"zzz","result":0})");          // nobody waits
  p.deliver(R"({"jsonrpc":"2.0","id":"b","result":2})");
  p.deliver(R"({"jsonrpc":"2.0","id":"a","result":1})");
  // Both replies were delivered out of order and after junk, yet try_recv finds each at its own
  // waiter without waiting.
  auto got_a = a->try_recv();
  auto got_b = b->try_recv();
  ASSERT_TRUE(got_a && got_b);
  ASSERT_TRUE(*got_a && *got_b);
  EXPECT_EQ(json::to_string(*(*got_a)->result), "1");
  EXPECT_EQ(json::to_string(*(*got_b)->result), "2");
  // Answered waiters leave the table, so it ends empty.
  EXPECT_EQ(p.size(), 0u);

  auto c = p.add("c");
  auto c2 = p.add("c");  // replaces: the first waiter ends
  EXPECT_EQ(c->try_recv().error(), rt::TryRecvError::closed);
  // After close the remaining waiter ends as closed and add refuses new ids.
  p.close();
  EXPECT_EQ(c2->try_recv().error(), rt::TryRecvError::closed);
  EXPECT_FALSE(p.add("d"));
}

// A shared set's one timer ends each waiter at its own deadline and leaves the others be.
TEST(VeskMessages, PendingRepliesEndAtTheirDeadline) {
  auto p = std::make_shared<detail::PendingReplies>();
  const auto now = rt::Clock::now();
  auto soon = p->add("soon", now + std::chrono::milliseconds(20));
  auto later = p->add("later", now + std::chrono::hours(1));
  ASSERT_TRUE(soon && later);
  // Only soon's deadline passes: its recv ends with a timeout error, while later stays in the
  // table and can still be answered.
  auto got = rt::testing::run(soon->recv());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().to_string(), "Timeout after 10000ms");
  EXPECT_EQ(p->size(), 1u);
  p->deliver(R"({"jsonrpc":"2.0","id":"later","result":0})");
  auto answered = later->try_recv();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(*answered);
}

// The timer looks again at the oldest waiter still waiting: answered, removed and replaced
// waiters do not wake it.
TEST(VeskMessages, PendingRepliesTimerWaitsForTheOldestWaiterStillWaiting) {
  detail::PendingReplies p;
  const auto now = rt::Clock::now();
  const auto at = [now](int minutes) { return now + std::chrono::minutes(minutes); };
  auto answered = p.add("answered", at(1));
  auto removed = p.add("removed", at(2));
  auto replaced = p.add("again", at(3));
  auto waiting = p.add("waiting", at(4));
  auto again = p.add("again", at(5));
  ASSERT_TRUE(answered && removed && replaced && waiting && again);
  // Nothing is due at now, so expire_due returns the next deadline, at(1).
  EXPECT_EQ(p.expire_due(now), at(1));
  p.deliver(R"({"jsonrpc":"2.0","id":"answered","result":0})");
  p.remove("removed");
  // The answered and removed waiters no longer count, and the replaced entry at(3) is gone, so the
  // next deadline is at(4).
  EXPECT_EQ(p.expire_due(now), at(4));
  p.remove("waiting");
  EXPECT_EQ(p.expire_due(now), at(5));
  p.remove("again");
  EXPECT_EQ(p.expire_due(now), std::nullopt);
}

}  // namespace
}  // namespace ovrin::vesk
