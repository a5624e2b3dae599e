/*
 * Builds the HTTP client the engines share and turns one GET into page text. fetch_text streams
 * the response head, reads the whole body, repairs its UTF-8 and returns it whatever the status. A
 * failure at either stage goes through describe, which maps the client's error kind to a short
 * phrase and appends the URL after mask_url. HttpFetcher holds one transport and forwards every
 * fetch to fetch_text, so its fetches share one client's settings.
 */
#include "search/fetcher.hpp"

#include "platform/http/mask_url.hpp"
#include "platform/http/proxy.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::search {

namespace {

// The client's description of a failure before the response head, or while reading the body.
std::string describe(const http::Error& e, bool in_body, const std::string& url) {
  std::string what;
  // Before the head, each kind has its own phrase. While the body is being read, every kind except
  // body_too_large reads as a decoding error: a timeout mid-body gives "error decoding response
  // body for url (...)".
  switch (e.kind) {
    case http::ErrorKind::invalid_request:
      what = in_body ? "error decoding response body" : "builder error";
      break;
    case http::ErrorKind::redirect:
      what = in_body ? "error decoding response body" : "error following redirect";
      break;
    case http::ErrorKind::body_too_large:
      // kMaxPageBytes is 32 << 20, so this reads "larger than 33554432 bytes", as the test
      // expects.
      what = "response body larger than " + std::to_string(kMaxPageBytes) + " bytes";
      break;
    case http::ErrorKind::connect:
    case http::ErrorKind::tls:
    case http::ErrorKind::timeout:
    case http::ErrorKind::idle:
    case http::ErrorKind::transfer:
    case http::ErrorKind::protocol:
    case http::ErrorKind::cancelled:
    case http::ErrorKind::internal:
      what = in_body ? "error decoding response body" : "error sending request";
      break;
  }
  return what + " for url (" + http::mask_url(url) + ")";
}

}  // namespace

http::ClientOptions engine_client_options() {
  http::ClientOptions o;
  o.user_agent = std::string(kBrowserUserAgent);
  o.proxy = http::ProxySettings::from_process_env();
  // Both timeouts are zero here; a fetch is bounded by the rt::timeout that run_engine in
  // search.cpp puts around each engine, whose expiry cancels the transfer.
  o.connect_timeout = std::chrono::milliseconds(0);
  o.timeout = std::chrono::milliseconds(0);
  // The test follows /hop/10 to its end but gets a redirect error for /hop/11, so ten hops pass
  // and the eleventh fails.
  o.max_redirects = 10;
  o.decode_content = true;
  // The cap applies to decoded bytes: the test's small gzip body that inflates to one byte over
  // the cap fails as body_too_large.
  o.max_body_bytes = kMaxPageBytes;
  return o;
}

Result<std::shared_ptr<http::Transport>, std::string> make_engine_client() {
  auto c = http::Client::create(engine_client_options());
  if (!c) return unexpected("Failed to create HTTP client: " + c.error().message());
  // Handed out as the Transport interface; the tests put a RewritingTransport in the same place.
  return std::shared_ptr<http::Transport>(std::move(*c));
}

rt::Task<Result<std::string, SearchError>> fetch_text(std::shared_ptr<http::Transport> client,
                                                      std::string url,
                                                      rt::CancellationToken token) {
  http::Request req;
  req.url = url;
  // stream completes once the head arrives, and the status is not checked, so a 404 page's body is
  // still returned as text.
  auto head = co_await client->stream(std::move(req), token);
  if (!head) co_return unexpected(SearchError::http(describe(head.error(), false, url)));
  auto body = co_await head->body.read_all();
  if (!body) co_return unexpected(SearchError::http(describe(body.error(), true, url)));
  // Repairs in place; each invalid byte of the test's /latin1 page comes back as U+FFFD.
  text::repair_utf8(*body);
  co_return std::move(*body);
}

Result<std::shared_ptr<HttpFetcher>, std::string> HttpFetcher::create() {
  auto client = make_engine_client();
  if (!client) return unexpected(std::move(client).error());
  return std::make_shared<HttpFetcher>(std::move(*client));
}

rt::Task<Result<std::string, SearchError>> HttpFetcher::fetch(std::string url,
                                                              rt::CancellationToken token) const {
  // client_ is copied into the task, keeping the transport alive for the whole fetch even if this
  // fetcher is released first.
  return fetch_text(client_, std::move(url), std::move(token));
}

}  // namespace ovrin::search
