#include "core/llm/http.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/http/charset.hpp"
#include "platform/http/client.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/http/status.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

constexpr std::string_view kJsonContentType = "application/json";

// Replies say which charset they use.
std::string decode_body(const http::ResponseHead& head, std::string body) {
  return http::decode_body_text(head.header("content-type"), std::move(body));
}

http::Request json_post(std::string url, http::Headers headers, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  req.body = std::move(body);
  return req;
}

// The debug log shows a body laid out for reading.
std::string pretty_request_body(std::string_view body) {
  Result<json::Value, json::Error> value = json::parse(body);
  return value ? json::to_pretty(*value) : std::string(body);
}

// The transport's failure as the cause of `context`. The idle deadline is told in the
// provider's terms, and logged too: the streaming paths keep only the outermost text.
GeneralError send_failure(std::string context, const http::Error& e, std::string_view masked_url,
                          std::chrono::milliseconds idle) {
  if (e.kind != http::ErrorKind::idle) {
    return GeneralError(std::move(context), GeneralError(e.message()));
  }
  std::string silence = "no data from the provider for " + http::deadline_seconds(idle) + " s";
  OVRIN_WARN(kLlmHttpLogTarget, "{} at {}", silence, masked_url);
  return GeneralError(std::move(context), GeneralError(std::move(silence)));
}

rt::Task<Result<HttpResponse, GeneralError>> do_post(std::shared_ptr<http::Transport> transport,
                                                     std::chrono::milliseconds idle,
                                                     std::string url, http::Headers headers,
                                                     std::string body) {
  OVRIN_DEBUG(kLlmHttpLogTarget, "HTTP POST to {}: {}", http::mask_url(url),
              pretty_request_body(body));
  std::string masked = http::mask_url(url);
  http::Request req = json_post(std::move(url), std::move(headers), std::move(body));
  req.idle_timeout = idle;
  if (auto ok = http::validate_request(req); !ok) {
    co_return unexpected(send_failure(context_msg::send_request(masked), ok.error(), masked, idle));
  }
  // Never cancelled: a non-streaming call runs to its end or its deadline.
  auto reply = co_await transport->execute(std::move(req), rt::CancellationToken());
  if (!reply) {
    co_return unexpected(
        send_failure(context_msg::send_request(masked), reply.error(), masked, idle));
  }
  HttpResponse out;
  out.status = reply->status;
  out.body = decode_body(*reply, std::move(reply->body));
  co_return out;
}

rt::Task<Result<StreamingHttpResponse, GeneralError>> do_post_streaming(
    std::shared_ptr<http::Transport> transport, std::chrono::milliseconds idle, std::string url,
    http::Headers headers, std::string body, std::optional<rt::CancellationToken> cancel) {
  std::string masked = http::mask_url(url);
  http::Request req = json_post(std::move(url), std::move(headers), std::move(body));
  req.idle_timeout = idle;
  if (auto ok = http::validate_request(req); !ok) {
    co_return unexpected(
        send_failure(context_msg::send_streaming_request(masked), ok.error(), masked, idle));
  }
  // Without a caller's token the transfer stops only when its body stream is dropped.
  rt::CancellationToken token = cancel ? std::move(*cancel) : rt::CancellationToken();
  auto reply = co_await transport->stream(std::move(req), std::move(token));
  if (!reply) {
    co_return unexpected(
        send_failure(context_msg::send_streaming_request(masked), reply.error(), masked, idle));
  }
  StreamingHttpResponse out;
  out.status = reply->status;
  out.retry_after = retry_after_header(*reply);
  if (reply->status >= 200 && reply->status <= 299) {
    out.byte_stream = std::move(reply->body);
    co_return out;
  }
  auto whole = co_await reply->body.read_all();
  if (whole) out.error_body = decode_body(*reply, std::move(*whole));
  co_return out;
}

rt::Task<void> note_receiver_gone(rt::mpsc::Sender<StreamEvent> events, bool* gone) {
  *gone = co_await events.watch_closed();
}

// True once the receiver is gone or the call is cancelled; false, without throwing, when the
// watch is stopped first (the feeder ended: the usual case).
rt::Task<bool> receiver_gone_or_cancelled(rt::mpsc::Sender<StreamEvent> events,
                                          std::optional<rt::CancellationToken> cancel) {
  if (!cancel) co_return co_await events.watch_closed();
  bool gone = false;
  co_await rt::detail::race(note_receiver_gone(std::move(events), &gone), cancel->fired());
  co_return gone || cancel->is_cancelled();
}

// The feed and its watch in one task: the feed races the receiver going away and the call's
// cancel, and whichever ends first stops the other, so an abandoned stream drops its body
// stream, and with it the transfer, at once.
rt::Task<void> feed_until_abandoned(rt::Task<void> feed, rt::mpsc::Sender<StreamEvent> events,
                                    std::optional<rt::CancellationToken> cancel) {
  co_await rt::detail::race(std::move(feed),
                            receiver_gone_or_cancelled(std::move(events), std::move(cancel)));
}

}  // namespace

ByteStream empty_byte_stream() {
  auto [tx, rx] = rt::mpsc::channel<http::BodyItem>(1);
  return ByteStream(std::move(rx));  // tx dropped here: the stream has ended
}

DefaultHttpClient::DefaultHttpClient(std::shared_ptr<http::Transport> transport,
                                     std::chrono::milliseconds idle_timeout)
    : transport_(std::move(transport)), idle_timeout_(idle_timeout) {}

rt::Task<Result<HttpResponse, GeneralError>> DefaultHttpClient::post(std::string url,
                                                                     http::Headers headers,
                                                                     std::string body) {
  return do_post(transport_, idle_timeout_, std::move(url), std::move(headers), std::move(body));
}

rt::Task<Result<StreamingHttpResponse, GeneralError>> DefaultHttpClient::post_streaming(
    std::string url, http::Headers headers, std::string body,
    std::optional<rt::CancellationToken> cancel) {
  return do_post_streaming(transport_, idle_timeout_, std::move(url), std::move(headers),
                           std::move(body), std::move(cancel));
}

HttpClientHandle default_http_client(std::chrono::milliseconds idle_timeout) {
  // One transport for the process (never destroyed, as the runtime it runs on): its options are
  // the same for every provider client, the idle deadline goes with each request, and an agent
  // made for one short task then finds its provider's connection open rather than connecting.
  static const std::shared_ptr<http::Client>* const shared = [] {
    http::ClientOptions options;
    options.proxy = std::nullopt;
    options.timeout = std::chrono::milliseconds(0);
    auto client = http::Client::create(std::move(options));
    if (!client) {
      std::fprintf(stderr, "failed to build default HTTP client: %s\n",
                   client.error().message().c_str());
      std::abort();
    }
    return new std::shared_ptr<http::Client>(std::move(*client));
  }();
  return std::make_shared<DefaultHttpClient>(*shared, idle_timeout);
}

uint16_t effective_status(uint16_t status) { return status >= 100 && status <= 999 ? status : 500; }

bool is_success_status(uint16_t status) {
  uint16_t s = effective_status(status);
  return s >= 200 && s <= 299;
}


http::Headers bearer_auth_headers(std::string_view api_key) {
  std::string value = "Bearer ";
  value += api_key;
  return {{"Authorization", std::move(value)}};
}

std::optional<std::string> retry_after_header(const http::ResponseHead& head) {
  auto v = head.header("retry-after");
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(*v);
}

void spawn_stream_feeder(rt::Task<void> feed, rt::mpsc::Sender<StreamEvent> events,
                         std::optional<rt::CancellationToken> cancel) {
  rt::spawn(feed_until_abandoned(std::move(feed), std::move(events), std::move(cancel)));
}

}  // namespace ovrin::code
