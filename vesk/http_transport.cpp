/*
 * Sends each message as a POST of its JSON envelope to one fixed URL and turns the HTTP outcome
 * into either a VeskError or a parsed reply. build_client checks the bearer token and sets the
 * headers and timeouts once. send_request and send_notification then copy those into a fresh
 * request and pass it to the coroutines exchange and notify. Both write the envelope and stream
 * the response; for a request, exchange also reads and parses the body. close has nothing to
 * release.
 */
#include "vesk/http_transport.hpp"

#include <chrono>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/http/status.hpp"
#include "platform/text/utf8.hpp"
#include "vesk/line_splitter.hpp"

namespace ovrin::vesk {
namespace {

// Any control byte other than tab makes the value invalid, DEL (0x7f) included, while bytes from
// 0x80 up pass. For example, "Bearer a\nb" fails on the line feed, so a token can never split a
// header.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

// Each call builds a new request from copies of the stored URL and headers, so concurrent sends
// share nothing mutable.
http::Request post(const std::string& url, const http::Headers& headers) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  return r;
}

// The body up to `limit` bytes; an error when it is cut short, fails or is longer.
rt::Task<Result<std::string, std::string>> read_body(http::BodyStream body, std::size_t limit) {
  std::string out;
  for (;;) {
    // The chunk is a result holding an optional: a failed read ends with the stream's message, and
    // an empty optional marks the end of the body.
    auto chunk = co_await body.next();
    if (!chunk) co_return unexpected(chunk.error().message());
    if (!*chunk) co_return out;
    // The check runs before appending, so out never passes limit and a body of exactly limit bytes
    // is accepted. Example: with limit 10 and 6 bytes held, a 5-byte chunk makes 11 and fails.
    if (out.size() + (*chunk)->size() > limit) {
      co_return unexpected("body exceeds " + std::to_string(limit) + " bytes");
    }
    out += **chunk;
  }
}

// What an error reply shows: its first characters, lossily decoded; nothing if unreadable.
rt::Task<std::string> error_body(http::BodyStream body) {
  // A failed read gives an empty text rather than an error, so the caller still reports the
  // status.
  std::string seen;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return "";
    if (!*chunk) break;
    seen += **chunk;
    // Reading stops after four bytes per shown character, the most a UTF-8 character can take, so
    // a large error body is not read to its end.
    if (seen.size() >= 4 * kShownErrorBodyChars) break;
  }
  // Lossy decoding keeps invalid bytes from failing, and truncation then counts characters of the
  // decoded text.
  std::string text = text::decode_utf8_lossy(seen);
  co_return std::string(text::truncate_to_chars(text, kShownErrorBodyChars));
}

// Gives text such as "404 Not Found"; a status the phrase table does not know is the number alone.
std::string status_text(uint16_t status) {
  std::string s = std::to_string(status);
  if (auto phrase = http::status_reason_phrase(status)) {
    s += ' ';
    s += *phrase;
  }
  return s;
}

rt::Task<Result<VeskResponse, VeskError>> exchange(std::shared_ptr<http::Transport> client,
                                                   http::Request request, VeskRequest message) {
  auto text = write_envelope(message);
  // An envelope that cannot be written is reported as a transport error before anything is sent.
  if (!text) co_return unexpected(VeskError::transport("HTTP request failed: " + text.error().to_string()));
  request.body = std::move(*text);
  // The call is given a default-constructed cancellation token; the timeouts set in build_client
  // bound the exchange.
  auto response = co_await client->stream(std::move(request), rt::CancellationToken());
  if (!response) {
    co_return unexpected(VeskError::transport("HTTP request failed: " + response.error().message()));
  }
  const uint16_t status = response->status;
  // Any status outside 200–299 becomes a transport error with the status and the start of the
  // body, and that body is never parsed as a reply.
  if (status < 200 || status > 299) {
    std::string shown = co_await error_body(std::move(response->body));
    co_return unexpected(
        VeskError::transport("HTTP error: " + status_text(status) + " - " + shown));
  }
  // The body is capped at kMaxMessageBytes, the same limit the line framing uses. Being over it or
  // failing to read it is reported with the same "Failed to parse response" wording as bad JSON.
  auto body = co_await read_body(std::move(response->body), kMaxMessageBytes);
  if (!body) co_return unexpected(VeskError::protocol("Failed to parse response: " + body.error()));
  auto parsed = read_response(*body);
  if (!parsed) {
    co_return unexpected(VeskError::protocol("Failed to parse response: " + parsed.error().to_string()));
  }
  co_return std::move(*parsed);
}

rt::Task<Result<void, VeskError>> notify(std::shared_ptr<http::Transport> client,
                                         http::Request request, VeskNotification message) {
  auto text = write_envelope(message);
  if (!text) {
    co_return unexpected(
        VeskError::transport("HTTP notification failed: " + text.error().to_string()));
  }
  request.body = std::move(*text);
  // The status and body of the response are not looked at: once any response arrives, the
  // notification counts as done.
  auto response = co_await client->stream(std::move(request), rt::CancellationToken());
  if (!response) {
    co_return unexpected(
        VeskError::transport("HTTP notification failed: " + response.error().message()));
  }
  co_return done();
}

}  // namespace

Result<std::shared_ptr<VeskHttpTransport>, VeskError> VeskHttpTransport::build_client(
    std::string url, std::optional<std::string> auth_token) {
  // Content-Type is always set; Authorization is added only when a token is given.
  http::Headers headers{{"Content-Type", "application/json"}};
  if (auth_token) {
    std::string value = "Bearer " + *auth_token;
    if (!valid_header_value(value)) {
      return unexpected(VeskError::authentication("Invalid bearer token"));
    }
    headers.push_back({"Authorization", std::move(value)});
  }
  http::ClientOptions options;
  // The whole exchange and the connect step get the same kHttpTimeoutMs.
  options.timeout = std::chrono::milliseconds(kHttpTimeoutMs);
  options.connect_timeout = std::chrono::milliseconds(kHttpTimeoutMs);
  auto client = http::Client::create(std::move(options));
  if (!client) {
    return unexpected(
        VeskError::transport("Failed to create HTTP client: " + client.error().message()));
  }
  return std::make_shared<VeskHttpTransport>(std::move(url), std::move(headers),
                                             std::move(*client));
}

VeskHttpTransport::VeskHttpTransport(std::string url, http::Headers headers,
                                     std::shared_ptr<http::Transport> client)
    : url_(std::move(url)), headers_(std::move(headers)), client_(std::move(client)) {}

rt::Task<Result<VeskResponse, VeskError>> VeskHttpTransport::send_request(
    VeskRequest request) const {
  return exchange(client_, post(url_, headers_), std::move(request));
}

rt::Task<Result<void, VeskError>> VeskHttpTransport::send_notification(
    VeskNotification notification) const {
  return notify(client_, post(url_, headers_), std::move(notification));
}

// There is no state to end, so close always succeeds.
rt::Task<Result<void, VeskError>> VeskHttpTransport::close() const { co_return done(); }

}  // namespace ovrin::vesk
