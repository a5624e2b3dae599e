/*
 * Checks the sans-io framing against fixed inputs. The line splitter and the event-stream path are
 * each fed the same input split in two at every offset, so any result that depends on where the
 * bytes were cut shows up as a mismatch at some offset. The stdio classifier is checked line by
 * line against the StdioMessage index each line must yield, and the SSE helpers against events
 * that must yield nothing or only an unreadable reply.
 */
#include "core/mcp/transport/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/sse.hpp"

namespace ovrin::code {
namespace {

using Line = LineSplitter::Line;

// Feeds the input as two chunks split at cut, then collects any unterminated last line from
// finish().
std::vector<Line> split(std::string_view input, std::size_t cut, std::size_t max_line) {
  LineSplitter s(max_line);
  std::vector<Line> out;
  s.feed(input.substr(0, cut), out);
  s.feed(input.substr(cut), out);
  if (auto last = s.finish()) out.push_back(*last);
  return out;
}

TEST(LineSplitter, SameLinesAtEverySplitOffset) {
  // The input covers an empty line, white space and a carriage return that the splitter keeps
  // (trimming is left to the classifier), a 25-byte line over the 20-byte limit that comes out as
  // its 20-byte head, and a last line without a line feed.
  const std::string input = "one\n\n  two \r\n" + std::string(25, 'x') + "\nthree\nlast";
  const std::vector<Line> expected = {{"one", false},
                                      {"", false},
                                      {"  two \r", false},
                                      {std::string(20, 'x'), true},
                                      {"three", false},
                                      {"last", false}};
  // Cuts at 0 and at the full size make one of the two feeds empty.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    EXPECT_EQ(split(input, cut, 20), expected) << "cut at " << cut;
  }
  // Byte by byte, an oversized last line without its line feed is dropped.
  LineSplitter s(4);
  std::vector<Line> out;
  // With a limit of 4, "cdef" fills the line, and the 'g' finds no room, so "cdef" is emitted as
  // oversized. The 'h' is skipped, and finish() then drops the rest.
  for (char c : std::string("ab\ncdefgh")) s.feed(std::string_view(&c, 1), out);
  EXPECT_FALSE(s.finish());
  EXPECT_EQ(out, (std::vector<Line>{{"ab", false}, {"cdef", true}}));
}

TEST(StdioLine, ClassifiedByItsMembers) {
  struct Case {
    std::string line;
    int kind;  // index in StdioMessage
  };
  // Expected kinds are indices into StdioMessage: 0 reply, 1 notification, 2 ignored, 3 unknown, 4
  // unreadable reply. Code 2147483648 is one past the largest 32-bit signed int. The 127-deep
  // nesting is expected as unknown rather than unreadable, so both the typed read and the generic
  // parse must refuse it, while 126 levels still read as a reply.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 0},
      {R"(  {"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"m"}}  )", 0},
      // A message with a method is never a reply, whatever its id.
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", 1},
      {R"({"jsonrpc":"2.0","id":"x","method":"roots/list"})", 1},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})", 1},
      // Without "method" an id makes a reply, with neither result nor error too.
      {R"({"jsonrpc":"2.0","id":6})", 0},
      {R"({"jsonrpc":"2.0","id":6,"result":null,"error":null})", 0},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", 2},
      {R"({"jsonrpc":"2.0","result":{}})", 2},
      {"   ", 2},
      {R"({"jsonrpc":"2.0","id":"6","result":{}})", 3},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", 3},
      {R"({"id":1,"result":{}})", 3},
      {"not json", 3},
      {R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(127, '[') + std::string(127, ']') +
           "}",
       3},
      {R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(126, '[') + std::string(126, ']') +
           "}",
       0},
      // A reply by its members whose members do not read.
      {R"({"jsonrpc":"2.0","id":1,"result":{},"result":{}})", 4},
      {R"({"jsonrpc":"2.0","id":6,"error":{"code":2147483648,"message":"m"}})", 4},
      {R"({"jsonrpc":"2.0","id":6,"error":{"code":1}})", 4},
      {R"({"jsonrpc":2,"id":6,"result":{}})", 4},
      {R"({"jsonrpc":"2.0","id":-6,"error":{"code":2147483648,"message":"m"}})", 3},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_stdio_line(c.line).index(), static_cast<std::size_t>(c.kind)) << c.line;
  }
  // An invalid byte inside a string becomes U+FFFD (EF BF BD), and the line still reads as a
  // reply.
  auto reply = classify_stdio_line("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"caf\xff\"}");
  ASSERT_EQ(reply.index(), 0u);
  EXPECT_EQ(*std::get<StdioReply>(reply).response.result, json::Value("caf\xEF\xBF\xBD"));
  // Unknown text keeps the trimmed, lossily decoded line.
  auto unknown = classify_stdio_line("  text\xff  ");
  EXPECT_EQ(std::get<StdioUnknown>(unknown).text, "text\xEF\xBF\xBD");
}

TEST(StdioLine, FramedRequestsAreOneCompactLine) {
  EXPECT_EQ(frame_line(JsonRpcRequest::make(2, "tools/list")),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  // The line feed inside the parameter comes out escaped, so the frame stays a single line.
  EXPECT_EQ(frame_line(JsonRpcRequest::make(3, "x", json::Value("a\nb"))),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"x\",\"params\":\"a\\nb\"}\n");
  EXPECT_EQ(frame_line(JsonRpcNotification::make("notifications/initialized")),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
}

// What one answer stream yields, read through the event-stream framing.
struct StreamOutcome {
  std::vector<McpNotification> notifications;
  std::optional<JsonRpcResponse> reply;
  bool operator==(const StreamOutcome&) const = default;
};

// Only the first matching reply is kept. Every event is also offered to the notification parser,
// and replies yield no notification there.
StreamOutcome read_stream(std::string_view stream, std::size_t cut, uint64_t id) {
  http::SseReader reader;
  std::vector<http::SseEvent> events;
  EXPECT_TRUE(reader.feed(stream.substr(0, cut), events));
  EXPECT_TRUE(reader.feed(stream.substr(cut), events));
  StreamOutcome out;
  for (const http::SseEvent& e : events) {
    if (!out.reply) out.reply = parse_sse_response(e.data, id);
    if (auto n = parse_sse_notification(e.data)) out.notifications.push_back(*n);
  }
  return out;
}

TEST(SseMessages, SameOutcomeAtEverySplitOffset) {
  // CR LF line ends, a data line without the space, a notification and a server request
  // first, a reply to another request, then the reply; then a later event that is ignored.
  const std::string stream =
      "event: message\r\ndata:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\r\n"
      "data: \"params\":{\"progressToken\":\"t\",\"progress\":2}}\r\n\r\n"
      ": comment\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r\r"
      "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"ok\":\"\xC3\xA9\"}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"second\":true}}\n\n";
  // The two data lines of the first event are joined into one progress notification, and the ping
  // request with id 3 reads as an unknown notification rather than a reply. The id 9 reply is
  // skipped, and the second id 3 reply comes after the first has already been taken.
  StreamOutcome expected;
  expected.notifications = {ProgressNotification{"t", 2.0, std::nullopt},
                            UnknownNotification{"ping", std::nullopt}};
  JsonRpcResponse reply;
  reply.jsonrpc = "2.0";
  reply.id = 3;
  reply.result = json::Value::object({{"ok", json::Value("\xC3\xA9")}});
  expected.reply = reply;
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(read_stream(stream, cut, 3), expected) << "cut at " << cut;
  }
}

TEST(SseMessages, EventsThatYieldNothing) {
  // Empty data, non-JSON text, a reply to id 4, a request with a method, a reply without an id,
  // and a bare URL are each checked against request 3.
  for (std::string_view data : {"", "not json", R"({"jsonrpc":"2.0","id":4})",
                                R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                                R"({"jsonrpc":"2.0","result":{}})", "http://host/messages"}) {
    EXPECT_FALSE(parse_sse_response(data, 3)) << data;
  }
  // The error code is out of range, so the typed read fails. The event is then an unreadable reply
  // to id 3 only, never to id 4, while a readable reply is never unreadable.
  const std::string_view out_of_range = R"({"jsonrpc":"2.0","id":3,"error":{"code":2147483648,"message":"m"}})";
  EXPECT_FALSE(parse_sse_response(out_of_range, 3));
  auto unreadable = unreadable_sse_reply(out_of_range, 3);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->message(), "Failed to parse JSON-RPC response");
  EXPECT_FALSE(unreadable_sse_reply(out_of_range, 4));
  EXPECT_FALSE(unreadable_sse_reply(R"({"jsonrpc":"2.0","id":3,"result":{}})", 3));
  // A null result reads as absent, so the reply carries neither a result nor an error.
  auto bare = parse_sse_response(R"({"jsonrpc":"2.0","id":3,"result":null})", 3);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->result || bare->error);
  for (std::string_view data : {"", "/messages/?session_id=1", R"({"jsonrpc":"2.0","id":3,"result":{}})"}) {
    EXPECT_FALSE(parse_sse_notification(data, "test")) << data;
  }
}

}  // namespace
}  // namespace ovrin::code
