/*
 * Turns raw server bytes into MCP messages without doing any I/O. LineSplitter cuts stdio output
 * into lines, and classify_stdio_line decodes each line lossily, trims it, and sorts it by its
 * members into a reply, a notification, an unreadable reply, ignorable text or unknown text. For
 * event streams, parse_sse_response and unreadable_sse_reply judge each event's data with the same
 * loose IncomingMessage read and reply rule as the stdio path, while parse_sse_notification reads
 * the data as a notification. frame_line writes each outgoing message as one JSON text followed by
 * a line feed.
 */
#include "core/mcp/transport/framing.hpp"

#include <utility>

#include "platform/json/codec.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Any JSON-RPC message, read once: the members that tell a reply, a notification and a
// server's own request apart, with the id and method kept loose so each rule can judge them.
struct IncomingMessage {
  std::string jsonrpc;
  std::optional<json::Value> id;
  std::optional<json::Value> method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;

  // The member names json::from_str reads. When a present member has the wrong type, such as a
  // numeric "jsonrpc", the whole read fails, which sends the text on to unreadable_reply.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<IncomingMessage>("IncomingMessage", field("jsonrpc", &IncomingMessage::jsonrpc),
                                   field("id", &IncomingMessage::id),
                                   field("method", &IncomingMessage::method),
                                   field("params", &IncomingMessage::params),
                                   field("result", &IncomingMessage::result),
                                   field("error", &IncomingMessage::error));
  }
};

// Valid UTF-8 is copied unchanged; otherwise invalid bytes are replaced, so everything downstream
// sees valid text.
std::string lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::decode_utf8_lossy(bytes);
}

// Strips ASCII white space at both ends, including the carriage return that LineSplitter leaves on
// CR LF lines.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<McpNotification> as_notification(IncomingMessage& m) {
  // A non-string method makes no notification; the caller then reports the line as unknown.
  if (!m.method || !m.method->is_string()) return std::nullopt;
  JsonRpcNotification n;
  n.jsonrpc = std::move(m.jsonrpc);
  n.method = std::move(m.method->as_string());
  n.params = std::move(m.params);
  return McpNotification::from_message(n);
}

// A message without "method" that carries an id answers that request, whatever else it holds:
// one with neither result nor error is still its answer, which the client then refuses.
std::optional<JsonRpcResponse> as_reply(IncomingMessage& m) {
  // The id must be an unsigned integer: ids such as "6", 1.5 or -6 make no reply.
  if (m.method || !m.id || !m.id->is_u64()) return std::nullopt;
  JsonRpcResponse r;
  r.jsonrpc = std::move(m.jsonrpc);
  r.id = m.id->as_u64();
  r.result = std::move(m.result);
  r.error = std::move(m.error);
  return r;
}

// JSON text that is a reply by its members (an object with "jsonrpc" and an id, without
// "method") though it did not read as a message: its id and the error its request fails with.
// Text that is no JSON at all names no id.
std::optional<std::pair<uint64_t, GeneralError>> unreadable_reply(std::string_view text,
                                                                  const json::Error& why) {
  // A generic parse, tolerant of what made the typed read fail (a duplicate member, a code out of
  // range, a missing message), can still reveal the id. Text that fails this parse too yields
  // nothing.
  auto v = json::parse(text);
  if (!v || !v->is_object() || !v->contains("jsonrpc") || v->contains("method")) return std::nullopt;
  const json::Value* id = v->get("id");
  if (!id || !id->is_u64()) return std::nullopt;
  return std::pair{id->as_u64(),
                   GeneralError("Failed to parse JSON-RPC response", GeneralError(why.message))};
}

}  // namespace

// Trace with max_line_ 20: feeding 10 x's buffers them. Feeding 15 more x's and a line feed leaves
// room for 10, so 20 bytes are emitted as oversized and skipping starts. The line feed then ends
// the skip without emitting anything.
void LineSplitter::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (!skipping_) {
      // While not skipping, line_ never grows past max_line_, so room cannot underflow. A part
      // exactly as long as room still fits.
      const std::size_t room = max_line_ - line_.size();
      if (part.size() > room) {
        line_.append(part.substr(0, room));
        // Only the first kOversizedHead bytes are kept; a limit below that keeps the whole head.
        line_.resize(std::min(line_.size(), kOversizedHead));
        out.push_back({std::move(line_), true});
        line_.clear();
        skipping_ = true;
      } else {
        line_.append(part);
      }
    }
    if (lf == std::string_view::npos) return;
    // At a line feed, the line is emitted unless its head already was. Clearing the flag lets the
    // next line start normally.
    if (!skipping_) out.push_back({std::move(line_), false});
    line_.clear();
    skipping_ = false;
    bytes.remove_prefix(lf + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  // An oversized last line was already emitted as a head, and an empty tail is not a line, so
  // input ending in a line feed gives no extra empty line.
  const bool skipped = std::exchange(skipping_, false);
  if (skipped || line_.empty()) {
    line_.clear();
    return std::nullopt;
  }
  Line last{std::move(line_), false};
  line_.clear();
  return last;
}

// The reply check comes first. A message with a method is then a notification if possible, and one
// with neither a method nor an id is ignored. Everything else, including a non-string method or an
// id that is not an unsigned integer, is reported as unknown.
StdioMessage classify_stdio_line(std::string_view bytes) {
  const std::string text = lossy(bytes);
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return StdioIgnored{};
  auto m = json::from_str<IncomingMessage>(trimmed);
  if (m) {
    if (auto reply = as_reply(*m)) return StdioReply{std::move(*reply)};
    if (m->method) {
      if (auto n = as_notification(*m)) return StdioNotification{std::move(*n)};
    } else if (!m->id) {
      return StdioIgnored{};
    }
  } else if (auto reply = unreadable_reply(trimmed, m.error())) {
    return StdioUnreadableReply{reply->first, std::move(reply->second), std::string(trimmed)};
  }
  return StdioUnknown{std::string(trimmed)};
}

std::optional<JsonRpcResponse> parse_sse_response(std::string_view data, uint64_t id) {
  if (data.empty()) return std::nullopt;
  auto m = json::from_str<IncomingMessage>(data);
  if (!m) return std::nullopt;
  auto reply = as_reply(*m);
  // A reply to another request, or any message with a method, yields nothing here.
  if (!reply || reply->id != id) return std::nullopt;
  return reply;
}

std::optional<GeneralError> unreadable_sse_reply(std::string_view data, uint64_t id) {
  if (data.empty()) return std::nullopt;
  auto m = json::from_str<IncomingMessage>(data);
  // A readable message yields nothing, so a reply never also counts as unreadable.
  if (m) return std::nullopt;
  auto reply = unreadable_reply(data, m.error());
  if (!reply || reply->first != id) return std::nullopt;
  return std::move(reply->second);
}

std::optional<McpNotification> parse_sse_notification(std::string_view data,
                                                      std::string_view log_target) {
  if (data.empty()) return std::nullopt;
  auto n = json::from_str<JsonRpcNotification>(data);
  if (!n) {
    // An empty target keeps failures silent, which lets callers choose whether to log.
    if (!log_target.empty()) {
      OVRIN_LOG(log::Level::Debug, log_target)
          .field("error", n.error().message)
          .field("data", std::string(data))
          .message("Failed to parse SSE data as JSON-RPC notification");
    }
    return std::nullopt;
  }
  return McpNotification::from_message(*n);
}

std::string frame_line(const JsonRpcRequest& request) {
  // The reader on the other side cuts at every line feed, so the JSON text must contain none of
  // its own; the tests check that it comes out compact, with line feeds inside strings escaped.
  std::string line = json::to_string(request);
  line.push_back('\n');
  return line;
}

std::string frame_line(const JsonRpcNotification& notification) {
  std::string line = json::to_string(notification);
  line.push_back('\n');
  return line;
}

}  // namespace ovrin::code
