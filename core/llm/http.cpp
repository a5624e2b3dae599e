#include "core/llm/http.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

constexpr std::string_view kJsonContentType = "application/json";

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string_view charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::ascii_iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ows(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) text::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

// Replies say which charset they use; the few single-byte ones providers send are mapped
// exactly, everything else is read as UTF-8.
std::string decode_body(const http::ResponseHead& head, std::string body) {
  std::string_view charset;
  if (auto ct = head.header("content-type")) charset = charset_of(*ct);
  if (text::ascii_iequals(charset, "iso-8859-1") || text::ascii_iequals(charset, "latin1") ||
      text::ascii_iequals(charset, "latin-1")) {
    return latin1_to_utf8(body);
  }
  text::repair_utf8(body);
  return body;
}

http::Request json_post(std::string url, http::Headers headers, const json::Value& body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  req.body = json::to_string(body);
  return req;
}

GeneralError send_failure(std::string context, const http::Error& e) {
  return GeneralError(std::move(context), GeneralError(e.message()));
}

rt::Task<Result<HttpResponse, GeneralError>> do_post(std::shared_ptr<http::Transport> transport,
                                                     std::string url, http::Headers headers,
                                                     const json::Value& body) {
  OVRIN_DEBUG(kLlmHttpLogTarget, "HTTP POST to {}: {}", http::mask_url(url), json::to_pretty(body));
  std::string masked = http::mask_url(url);
  http::Request req = json_post(std::move(url), std::move(headers), body);
  if (auto ok = http::validate_request(req); !ok) {
    co_return unexpected(send_failure(context_msg::send_request(masked), ok.error()));
  }
  auto reply = co_await transport->execute(std::move(req), rt::CancellationToken());
  if (!reply) co_return unexpected(send_failure(context_msg::send_request(masked), reply.error()));
  HttpResponse out;
  out.status = reply->status;
  out.body = decode_body(*reply, std::move(reply->body));
  co_return out;
}

rt::Task<Result<StreamingHttpResponse, GeneralError>> do_post_streaming(
    std::shared_ptr<http::Transport> transport, std::string url, http::Headers headers,
    const json::Value& body) {
  std::string masked = http::mask_url(url);
  http::Request req = json_post(std::move(url), std::move(headers), body);
  if (auto ok = http::validate_request(req); !ok) {
    co_return unexpected(send_failure(context_msg::send_streaming_request(masked), ok.error()));
  }
  auto reply = co_await transport->stream(std::move(req), rt::CancellationToken());
  if (!reply) {
    co_return unexpected(send_failure(context_msg::send_streaming_request(masked), reply.error()));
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

// Ends with the feeder, or stops it as soon as the receiver is gone, so an abandoned stream
// releases its transfer at once.
rt::Task<void> watch_receiver(rt::mpsc::Sender<StreamEvent> events, rt::JoinHandle<void> feeder) {
  auto finished = co_await rt::detail::first_or(feeder.join(), events.closed());
  if (!finished) feeder.abort();
}

struct Reason {
  uint16_t status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

ByteStream empty_byte_stream() {
  auto [tx, rx] = rt::mpsc::channel<http::BodyItem>(1);
  return ByteStream(std::move(rx));  // tx dropped here: the stream has ended
}

DefaultHttpClient::DefaultHttpClient(std::shared_ptr<http::Transport> transport)
    : transport_(std::move(transport)) {}

rt::Task<Result<HttpResponse, GeneralError>> DefaultHttpClient::post(std::string url,
                                                                     http::Headers headers,
                                                                     const json::Value& body) {
  return do_post(transport_, std::move(url), std::move(headers), body);
}

rt::Task<Result<StreamingHttpResponse, GeneralError>> DefaultHttpClient::post_streaming(
    std::string url, http::Headers headers, const json::Value& body) {
  return do_post_streaming(transport_, std::move(url), std::move(headers), body);
}

HttpClientHandle default_http_client() {
  http::ClientOptions options;
  options.proxy = std::nullopt;
  options.timeout = std::chrono::milliseconds(0);
  auto client = http::Client::create(std::move(options));
  if (!client) {
    std::fprintf(stderr, "failed to build default HTTP client: %s\n",
                 client.error().message().c_str());
    std::abort();
  }
  return std::make_shared<DefaultHttpClient>(std::move(*client));
}

uint16_t effective_status(uint16_t status) { return status >= 100 && status <= 999 ? status : 500; }

bool is_success_status(uint16_t status) {
  uint16_t s = effective_status(status);
  return s >= 200 && s <= 299;
}

std::optional<std::string_view> status_reason_phrase(uint16_t status) {
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return std::nullopt;
}

std::string status_display(uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += status_reason_phrase(status).value_or("<unknown status code>");
  return out;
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

void spawn_stream_feeder(rt::Task<void> feed, rt::mpsc::Sender<StreamEvent> events) {
  rt::JoinHandle<void> feeder = rt::spawn(std::move(feed));
  rt::spawn(watch_receiver(std::move(events), std::move(feeder)));
}

}  // namespace ovrin::code
