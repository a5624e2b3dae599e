/*
 * Connects an MCP client to a server over HTTP in one of two ways. In the HTTP+SSE mode, requests
 * and notifications are POSTed to base/message and each reply is read from that POST's body, while
 * a listener task keeps a GET stream on base/sse open for server notifications. In streamable
 * mode, everything is POSTed to one URL: a reply comes back either as JSON or as an event stream,
 * and a session id from the server is echoed in later requests and in a closing DELETE. The
 * listener reconnects with a doubling delay and pushes notifications into a bounded channel whose
 * receiver take_notifications hands out. A shared connected flag, the listener's cancellation
 * token and its join handle let close or destruction stop the listener.
 */
#include "core/mcp/transport/http.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/mcp/transport/framing.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/http/sse.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {

namespace {

// The reconnect delay doubles from 500 ms and is capped at 30000 ms: 500, 1000, 2000, 4000, 8000,
// 16000, then 30000 instead of 32000.
constexpr std::chrono::milliseconds kFirstDelay{500};
constexpr std::chrono::milliseconds kMaxDelay{30000};
// Streamable POSTs accept either a JSON body or an event stream as the answer.
constexpr std::string_view kAcceptBoth = "application/json, text/event-stream";

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::optional<std::chrono::milliseconds> limit_ms(uint64_t timeout_secs) {
  auto limit = request_limit(timeout_secs);
  if (!limit) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
}

enum class ListenerKind { http_sse, streamable };

// Everything the listener task needs, passed by value so the task does not depend on the transport
// object. The connected flag and the token are shared with the transport so that it can stop the
// task.
struct ListenerSetup {
  ListenerKind kind;
  std::string url;
  McpHttpClient client;
  std::shared_ptr<std::atomic<bool>> connected;
  rt::mpsc::Sender<McpNotification> notifications;
  ListenerSleep sleep;
  rt::CancellationToken token;
};

// Reads one open event stream; false when the listener is to end.
rt::Task<bool> read_events(http::BodyStream& body, const ListenerSetup& s) {
  // True asks the caller to reconnect after a delay, which covers a normal end, a read error and a
  // framing error. False ends the listener, either because the transport closed or because the
  // notification channel closed.
  const bool sse = s.kind == ListenerKind::http_sse;
  const std::string_view target = sse ? kHttpSseLogTarget : kStreamableLogTarget;
  http::SseReader reader;
  std::vector<http::SseEvent> events;
  while (true) {
    auto chunk = co_await body.next(s.token);
    // Checked after every wait, so a closed transport ends the listener even when a chunk did
    // arrive.
    if (!s.connected->load()) co_return false;
    std::optional<std::string> error;
    if (!chunk) {
      error = chunk.error().message();
    } else if (!*chunk) {
      co_return true;
    } else {
      events.clear();
      // Events decoded before a framing error are still delivered; the error is logged only after
      // they are.
      if (auto fed = reader.feed(**chunk, events); !fed) error = fed.error().message();
      for (const http::SseEvent& e : events) {
        // Only the HTTP+SSE mode passes its log target, so streamable events that fail to parse
        // are not logged.
        auto n = parse_sse_notification(e.data, sse ? target : std::string_view{});
        if (!n) continue;
        auto sent = s.notifications.try_send(std::move(*n));
        // A full channel drops this notification but keeps the stream open; only a closed channel
        // ends the listener.
        if (sent) continue;
        if (sent.error() == rt::TrySendError::closed) {
          if (sse) {
            OVRIN_LOG(log::Level::Debug, target).message("SSE notification channel closed");
          }
          co_return false;
        }
        OVRIN_LOG(log::Level::Debug, target).message("MCP notification dropped");
      }
    }
    if (error) {
      OVRIN_LOG(log::Level::Warn, target)
          .field("error", *error)
          .message("{}", sse ? "SSE stream error" : "Streamable HTTP SSE stream error");
      co_return true;
    }
  }
}

rt::Task<void> listen(ListenerSetup s) {
  const bool sse = s.kind == ListenerKind::http_sse;
  const std::string_view target = sse ? kHttpSseLogTarget : kStreamableLogTarget;
  std::chrono::milliseconds delay = kFirstDelay;
  // Each pass opens one GET stream. A success resets the delay, while a transport failure or, in
  // SSE mode, a failed status retries after the current delay.
  while (s.connected->load()) {
    if (sse) {
      OVRIN_LOG(log::Level::Debug, target)
          .field("url", http::mask_url(s.url))
          .message("Connecting to MCP SSE endpoint");
    }
    http::Request get;
    get.url = s.url;
    get.headers = {{"Accept", "text/event-stream"}};
    http::Request prepared = s.client.prepare(std::move(get));
    auto answer = co_await s.client.transport->stream(std::move(prepared), s.token);
    if (!answer) {
      if (sse) {
        OVRIN_LOG(log::Level::Warn, target).field("error", answer.error().message()).message("SSE connection failed");
      } else {
        OVRIN_LOG(log::Level::Debug, target)
            .field("error", answer.error().message())
            .message("Streamable HTTP SSE GET failed");
      }
    } else if (!is_success(answer->status)) {
      const std::string status = status_text(answer->status);
      // In streamable mode a failed status means the server offers no GET stream, so the listener
      // ends for good instead of retrying.
      if (!sse) {
        OVRIN_LOG(log::Level::Debug, target)
            .field("status", status)
            .message("Streamable HTTP GET SSE not supported by server (status {}), skipping", status);
        co_return;
      }
      OVRIN_LOG(log::Level::Warn, target).field("status", status).message("SSE connection failed with status");
    } else {
      if (sse) {
        OVRIN_LOG(log::Level::Info, target)
            .field("url", http::mask_url(s.url))
            .message("Connected to MCP SSE endpoint");
      }
      delay = kFirstDelay;
      if (!co_await read_events(answer->body, s)) co_return;
      if (sse) {
        OVRIN_LOG(log::Level::Debug, target).message("SSE stream ended, will reconnect");
      }
    }
    // Checked again so that a transport closed during the stream does not pay one more delay.
    if (!s.connected->load()) co_return;
    if (sse) {
      OVRIN_LOG(log::Level::Debug, target)
          .field("delay_ms", static_cast<uint64_t>(delay.count()))
          .message("SSE reconnecting after delay");
    }
    // The sleep is injected, so tests can replace real waiting.
    co_await s.sleep(delay);
    delay = std::min(delay * 2, kMaxDelay);
  }
}

// What both transports hold.
class HttpTransportBase : public McpTransport {
 public:
  HttpTransportBase(McpHttpClient client, NotificationReceiver notifications)
      : client_(std::move(client)), notifications_(std::move(notifications)) {}
  // Stops the listener even when close() was never awaited.
  ~HttpTransportBase() override { stop_listener(); }

  NotificationReceiver take_notifications() override {
    std::lock_guard lock(mu_);
    // Only the first call gets the real receiver; every later call gets a closed one.
    if (!notifications_) return closed_notification_receiver();
    NotificationReceiver out = std::move(*notifications_);
    notifications_.reset();
    return out;
  }
  bool is_connected() const override { return connected_->load(); }

  void start_listener(ListenerKind kind, std::string url, rt::mpsc::Sender<McpNotification> tx,
                      ListenerSleep sleep) {
    // The setup copies the client and shares connected_ and listener_token_, which lets
    // stop_listener reach the running task.
    listener_ = rt::spawn(listen(ListenerSetup{kind, std::move(url), client_, connected_,
                                               std::move(tx), std::move(sleep), listener_token_}));
  }

 protected:
  void stop_listener() {
    // The flag goes first so that a listener waking between these steps sees it and ends.
    // Cancelling the token then interrupts any pending read, and abort covers a task stuck
    // elsewhere, such as in its sleep.
    connected_->store(false);
    listener_token_.cancel();
    std::lock_guard lock(mu_);
    listener_.abort();
  }

  // POSTs `body` with the extra headers; the answer's head, its body to follow. Not on the
  // listener's token: closing leaves exchanges in flight to finish (abandoning the call still
  // ends its own).
  rt::Task<Result<http::StreamResponse, http::Error>> post(std::string url, std::string body,
                                                          http::Headers headers) {
    http::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    http::Request prepared = client_.prepare(std::move(r));
    // A fresh token that is never cancelled, so stop_listener does not cut short exchanges already
    // in flight.
    rt::CancellationToken own;
    co_return co_await client_.transport->stream(std::move(prepared), own);
  }

  // A notification's POST: a status outside 200..299 is only logged; the body is not read.
  rt::Task<Result<void, GeneralError>> post_notification(std::string url, std::string body,
                                                         http::Headers headers,
                                                         std::string_view failed,
                                                         std::string_view target,
                                                         std::string_view refused) {
    // Refused up front once closed, without any network activity.
    if (!connected_->load()) co_return unexpected(GeneralError(std::string(kNotConnected)));
    auto answer = co_await post(url, std::move(body), std::move(headers));
    if (!answer) {
      co_return unexpected(GeneralError(std::string(failed) + http::mask_url(url) + " failed",
                                        http_cause(answer.error())));
    }
    // Not an error for the caller: only a transport failure fails the notification.
    if (!is_success(answer->status)) {
      OVRIN_LOG(log::Level::Warn, target)
          .field("status", status_text(answer->status))
          .message("{}", refused);
    }
    co_return Result<void, GeneralError>{};
  }

  McpHttpClient client_;
  // Starts true and is set false only by stop_listener, so a transport never reconnects after
  // closing.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  rt::CancellationToken listener_token_;
  std::mutex mu_;
  std::optional<NotificationReceiver> notifications_;
  rt::JoinHandle<void> listener_;
};

// Used only for plain JSON bodies; streamed replies go through parse_sse_response instead.
Result<JsonRpcResponse, GeneralError> parse_reply_body(const std::string& body) {
  auto r = json::from_str<JsonRpcResponse>(body);
  if (!r) {
    return unexpected(GeneralError("Failed to parse JSON-RPC response",
                                   GeneralError::from_json(std::move(r.error()))));
  }
  return std::move(*r);
}

class HttpSseTransport final : public HttpTransportBase {
 public:
  HttpSseTransport(std::string base, McpHttpClient client, NotificationReceiver rx)
      : HttpTransportBase(std::move(client), std::move(rx)), message_url_(base + "/message") {}

  rt::Task<Result<JsonRpcResponse, GeneralError>> request(JsonRpcRequest request) override {
    if (!connected_->load()) co_return unexpected(GeneralError(std::string(kNotConnected)));
    auto answer = co_await post(message_url_, json::to_string(request), {});
    if (!answer) {
      const std::string shown = http::mask_url(message_url_);
      co_return unexpected(
          GeneralError("HTTP request to " + shown + " failed", http_cause(answer.error())));
    }
    // Read before the status check so that a failed status can quote the body, or an empty text
    // when reading failed.
    auto body = co_await read_body(std::move(answer->body), kMaxMcpMessageBytes);
    if (!is_success(answer->status)) {
      co_return unexpected(http_status_error(*answer, body ? std::move(*body) : std::string()));
    }
    if (!body) {
      co_return unexpected(GeneralError("Failed to parse JSON-RPC response", std::move(body.error())));
    }
    co_return parse_reply_body(*body);
  }

  rt::Task<Result<void, GeneralError>> notify(JsonRpcNotification notification) override {
    co_return co_await post_notification(message_url_, json::to_string(notification), {},
                                         "HTTP notification to ", kHttpSseLogTarget,
                                         "MCP notification returned non-success status");
  }

  rt::Task<Result<void, GeneralError>> close() override {
    stop_listener();
    co_return Result<void, GeneralError>{};
  }

 private:
  std::string message_url_;
};

class StreamableHttpTransport final : public HttpTransportBase {
 public:
  StreamableHttpTransport(std::string url, McpHttpClient client, NotificationReceiver rx)
      : HttpTransportBase(std::move(client), std::move(rx)), url_(std::move(url)) {}

  rt::Task<Result<JsonRpcResponse, GeneralError>> request(JsonRpcRequest request) override {
    if (!connected_->load()) co_return unexpected(GeneralError(std::string(kNotConnected)));
    const uint64_t id = request.id;
    auto answer = co_await post(url_, json::to_string(request), message_headers());
    if (!answer) {
      co_return unexpected(
          GeneralError("Streamable HTTP POST to " + http::mask_url(url_) + " failed",
                       http_cause(answer.error())));
    }
    if (!is_success(answer->status)) {
      auto body = co_await read_body(std::move(answer->body), kMaxMcpMessageBytes);
      co_return unexpected(http_status_error(*answer, body ? std::move(*body) : std::string()));
    }
    // A session id is taken only from a successful answer, and only when it is visible ASCII. A
    // later answer replaces it.
    if (auto sid = answer->header("Mcp-Session-Id"); sid && is_visible_ascii(*sid)) {
      std::lock_guard lock(mu_);
      session_id_ = std::string(*sid);
    }
    auto type = answer->header("Content-Type");
    // A substring match, so "text/event-stream; charset=utf-8" also counts as an event stream.
    if (type && is_visible_ascii(*type) && type->find("text/event-stream") != std::string_view::npos) {
      co_return co_await read_reply_stream(std::move(answer->body), id);
    }
    auto body = co_await read_body(std::move(answer->body), kMaxMcpMessageBytes);
    if (!body) {
      co_return unexpected(GeneralError("Failed to parse JSON-RPC response", std::move(body.error())));
    }
    co_return parse_reply_body(*body);
  }

  rt::Task<Result<void, GeneralError>> notify(JsonRpcNotification notification) override {
    co_return co_await post_notification(url_, json::to_string(notification), message_headers(),
                                         "Streamable HTTP notification to ", kStreamableLogTarget,
                                         "Streamable HTTP notification returned non-success status");
  }

  rt::Task<Result<void, GeneralError>> close() override {
    // The listener stops first. The DELETE is sent only when a session id was recorded, and
    // carries that id only when it is a sendable header value.
    stop_listener();
    std::optional<std::string> session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    if (session) {
      http::Request del;
      del.method = "DELETE";
      del.url = url_;
      if (is_sendable_value(*session)) del.headers = {{"Mcp-Session-Id", *session}};
      // Its own token: the listener's is cancelled by now. The outcome does not matter: the
      // answer's body is dropped unread, which ends the transfer.
      rt::CancellationToken token;
      http::Request prepared = client_.prepare(std::move(del));
      (void)co_await client_.transport->stream(std::move(prepared), token);
    }
    co_return Result<void, GeneralError>{};
  }

 private:
  // Locked because the session id can be set by a concurrent request.
  http::Headers message_headers() {
    http::Headers h = {{"Accept", std::string(kAcceptBoth)}};
    std::lock_guard lock(mu_);
    if (session_id_ && is_sendable_value(*session_id_)) h.push_back({"Mcp-Session-Id", *session_id_});
    return h;
  }

  rt::Task<Result<JsonRpcResponse, GeneralError>> read_reply_stream(http::BodyStream body,
                                                                    uint64_t id) {
    http::SseReader reader;
    std::vector<http::SseEvent> events;
    while (true) {
      // Not bound to any token: only the answer itself, the client's limit or the caller
      // abandoning the call ends this wait.
      auto chunk = co_await body.next();
      if (!chunk) co_return unexpected(GeneralError("SSE stream error", http_cause(chunk.error())));
      if (!*chunk) co_return unexpected(GeneralError("SSE stream ended without a JSON-RPC response"));
      events.clear();
      auto fed = reader.feed(**chunk, events);
      for (const http::SseEvent& e : events) {
        // The first event holding the reply to this id ends the read. Notifications and replies to
        // other ids in the same stream are passed over.
        if (auto reply = parse_sse_response(e.data, id)) co_return std::move(*reply);
        if (auto unreadable = unreadable_sse_reply(e.data, id)) co_return unexpected(std::move(*unreadable));
      }
      // Events decoded before a framing error are checked first, so a reply that arrived intact
      // still wins over the error.
      if (!fed) co_return unexpected(GeneralError("SSE stream error", http_cause(fed.error())));
    }
  }

  std::string url_;
  std::optional<std::string> session_id_;
};

}  // namespace

ListenerSleep real_sleep() {
  return [](std::chrono::milliseconds d) -> rt::Task<void> { co_await rt::sleep(d); };
}

rt::Task<Result<McpTransportHandle, GeneralError>> connect_http_sse_transport(
    HttpServerTarget target, HttpTransportServices services) {
  const std::string base = trim_trailing_slashes(std::move(target.url));
  auto client = build_http_client(services.http, limit_ms(target.timeout_secs),
                                  mcp_header_set(target.headers));
  if (!client) co_return unexpected(std::move(client.error()));
  http::Request probe;
  probe.url = base + "/health";
  rt::CancellationToken token;
  http::Request prepared = client->prepare(std::move(probe));
  // Any answer passes: its body is dropped unread, which ends the transfer.
  if (auto r = co_await client->transport->stream(std::move(prepared), token); !r) {
    // A failed probe does not stop the connection; only the listener's own attempts decide what
    // happens next.
    OVRIN_LOG(log::Level::Debug, kHttpSseLogTarget)
        .field("url", http::mask_url(base))
        .message("MCP server health check failed (non-fatal, will attempt SSE connection)");
  }
  // Bounded, so a flood of server notifications is dropped in read_events rather than queued
  // without end.
  auto [tx, rx] = rt::mpsc::channel<McpNotification>(kHttpNotificationCapacity);
  auto transport = std::make_shared<HttpSseTransport>(base, *client, std::move(rx));
  transport->start_listener(ListenerKind::http_sse, base + "/sse", std::move(tx),
                            std::move(services.sleep));
  co_return McpTransportHandle(std::move(transport));
}

Result<McpTransportHandle, GeneralError> connect_streamable_http_transport(
    HttpServerTarget target, HttpTransportServices services) {
  // Unlike HTTP+SSE mode, no probe is sent; the listener's GET uses the same URL as the POSTs.
  std::string url = trim_trailing_slashes(std::move(target.url));
  auto client = build_http_client(services.http, limit_ms(target.timeout_secs),
                                  mcp_header_set(target.headers));
  if (!client) return unexpected(std::move(client.error()));
  auto [tx, rx] = rt::mpsc::channel<McpNotification>(kHttpNotificationCapacity);
  auto transport = std::make_shared<StreamableHttpTransport>(url, *client, std::move(rx));
  transport->start_listener(ListenerKind::streamable, url, std::move(tx), std::move(services.sleep));
  return McpTransportHandle(std::move(transport));
}

}  // namespace ovrin::code
