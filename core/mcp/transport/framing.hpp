// The sans-io framing of MCP messages: the stdio line splitter, what one stdio line is, and
// what one event of an event stream carries (a reply to a request, or a notification).
// Plain functions and a single-stream splitter; no I/O, no state shared between streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/mcp/transport/transport.hpp"
#include "core/records/mcp.hpp"

namespace ovrin::code {

// Cuts a byte stream into lines at each line feed. A line longer than the limit is not kept:
// it comes out once, marked oversized, holding only its first bytes, and the rest of it up to
// its line feed is skipped. Bytes go in split anywhere.
class LineSplitter {
 public:
  // How much of an oversized line is kept for the warning that names it.
  static constexpr std::size_t kOversizedHead = 200;

  struct Line {
    std::string bytes;  // without the line feed
    bool oversized = false;

    bool operator==(const Line&) const = default;
  };

  explicit LineSplitter(std::size_t max_line = kMaxMcpMessageBytes) : max_line_(max_line) {}

  void feed(std::string_view bytes, std::vector<Line>& out);
  // The stream ended: a last line without its line feed, if there is one.
  std::optional<Line> finish();

 private:
  std::size_t max_line_;
  std::string line_;
  bool skipping_ = false;
};

// What one line from a stdio server is. A message with a "method" is never a reply: with or
// without an id it goes to the notification queue. One without "method" that has an id is a
// reply, with or without a result or an error.
struct StdioReply {
  JsonRpcResponse response;  // carries an id
};
struct StdioNotification {
  McpNotification notification;
};
// A reply by its members (jsonrpc, an id, no "method") whose members do not read, such as an
// error code out of range: its request fails at once with the reading error.
struct StdioUnreadableReply {
  uint64_t id = 0;
  GeneralError error;
  std::string text;  // the trimmed line, lossily decoded
};
struct StdioIgnored {};  // white space only, or a reply without an id
struct StdioUnknown {
  std::string text;  // the trimmed line, lossily decoded
};
using StdioMessage =
    std::variant<StdioReply, StdioNotification, StdioIgnored, StdioUnknown, StdioUnreadableReply>;

StdioMessage classify_stdio_line(std::string_view bytes);

// The reply to the request `id` in one event of a request's answer stream: a message without
// "method" that has that id. Nothing otherwise.
std::optional<JsonRpcResponse> parse_sse_response(std::string_view data, uint64_t id);
// The reading error of one event's data that is a reply to the request `id` by its members
// but does not read as one; nothing otherwise.
std::optional<GeneralError> unreadable_sse_reply(std::string_view data, uint64_t id);

// The notification in one event's data, or nothing (empty data, or no notification). A
// failure is logged at debug level under `log_target` when one is given.
std::optional<McpNotification> parse_sse_notification(std::string_view data,
                                                      std::string_view log_target = {});

// True when the JSON text is an object with a "method" member (of any value).
bool has_method_member(std::string_view json_text);

// The JSON text of a request or notification with the line feed the stdio framing ends it with.
std::string frame_line(const JsonRpcRequest& request);
std::string frame_line(const JsonRpcNotification& notification);

}  // namespace ovrin::code
