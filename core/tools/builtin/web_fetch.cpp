/*
 * Implements the "web_fetch" tool. run_fetch validates the url, format and timeout arguments,
 * builds an HTTP client for that timeout, streams one GET and shapes the body. Transport errors,
 * non-2xx statuses and bodies over kWebFetchMaxBytes become failed outputs rather than error
 * Results. Each body is repaired to valid UTF-8. Only responses whose content type contains
 * "text/html" are converted, to Markdown or text, with a fixed notice when conversion fails. Each
 * call builds its own client and keeps no state between calls.
 */
#include "core/tools/builtin/web_fetch.hpp"

#include <chrono>

#include "core/tools/schema.hpp"
#include "platform/html/render.hpp"
#include "platform/http/client.hpp"
#include "platform/http/proxy.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

constexpr std::string_view kUserAgent = "ovrin-code/0.7";
constexpr std::uint64_t kDefaultTimeout = 30;
constexpr std::uint64_t kMaxTimeout = 120;
constexpr std::string_view kUnparsable = "[failed to parse HTML]";

enum class Shape { kMarkdown, kText, kHtml };

// The header's value when every byte is visible ASCII or a tab, else empty.
std::string content_type_of(const http::ResponseHead& head) {
  auto v = head.header("content-type");
  if (!v) return {};
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return {};
  }
  return std::string(*v);
}

// Markdown falls back to the text rendering, the text rendering to a fixed notice; the parse
// and rendering run on the blocking pool.
std::string shape_html(Shape shape, const std::string& page) {
  switch (shape) {
    case Shape::kHtml:
      return page;
    case Shape::kMarkdown:
      if (auto md = html::html_to_markdown(page)) return std::move(*md);
      [[fallthrough]];
    case Shape::kText:
      if (auto txt = html::html_to_text(page, html::kWebTextWidth)) return std::move(*txt);
      return std::string(kUnparsable);
  }
  // Reached only for a value outside the three enumerators.
  return page;
}

std::shared_ptr<http::Client> client_for(std::uint64_t timeout_seconds) {
  http::ClientOptions o;
  o.user_agent = std::string(kUserAgent);
  o.timeout = std::chrono::seconds(timeout_seconds);
  o.connect_timeout = std::chrono::milliseconds(0);  // the total limit covers connecting
  o.max_redirects = 10;
  o.decode_content = true;
  // Proxy settings are read from the process environment each time a client is built.
  o.proxy = http::ProxySettings::from_process_env();
  // If the configured client cannot be created, a second attempt uses default options with the
  // user agent cleared and no connect limit. The result is nullptr only when both attempts fail.
  if (auto c = http::Client::create(std::move(o))) return std::move(*c);
  http::ClientOptions plain;
  plain.user_agent.clear();
  plain.connect_timeout = std::chrono::milliseconds(0);
  auto c = http::Client::create(std::move(plain));
  return c ? std::move(*c) : nullptr;
}

rt::Task<Result<ToolOutput, GeneralError>> run_fetch(json::Value args) {
  // A non-object args or a non-string url gives the same refusal; for example, {"url":7}.
  const json::Value* url_v = args.is_object() ? args.get("url") : nullptr;
  if (url_v == nullptr || !url_v->is_string()) {
    co_return ToolOutput::failure("url parameter is required");
  }
  const std::string url = url_v->as_string();
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    co_return ToolOutput::failure("URL must start with http:// or https://");
  }
  Shape shape = Shape::kMarkdown;
  // Any other format string, or a non-string format, keeps Markdown; "pdf", for example, renders
  // as Markdown.
  if (const json::Value* f = args.get("format"); f != nullptr && f->is_string()) {
    if (f->as_string() == "text") shape = Shape::kText;
    if (f->as_string() == "html") shape = Shape::kHtml;
  }
  std::uint64_t timeout = kDefaultTimeout;
  // Only a value readable as an unsigned 64-bit integer counts. 500 is cut to 120, while 2.5 or -5
  // leave the default of 30.
  if (const json::Value* t = args.get("timeout"); t != nullptr && t->get_u64()) {
    timeout = std::min(*t->get_u64(), kMaxTimeout);
  }
  if (timeout == 0) {
    // The client reads a zero limit as none; a zero limit here has no time at all.
    http::Error e{http::ErrorKind::timeout,
                  "Operation timed out after 0 milliseconds with 0 bytes received"};
    co_return ToolOutput::failure("Failed to fetch URL " + url + ": " + e.message());
  }

  std::shared_ptr<http::Client> client = client_for(timeout);
  if (!client) co_return ToolOutput::failure("Failed to fetch URL " + url + ": HTTP client failure");
  http::Request req;
  req.url = url;
  rt::CancellationToken token;
  auto head = co_await client->stream(std::move(req), token);
  if (!head) {
    co_return ToolOutput::failure("Failed to fetch URL " + url + ": " + head.error().message());
  }
  // The client follows up to 10 redirects, so this sees the final status. Any status outside 2xx,
  // including an unnamed one such as 599, is a failure that names it.
  if (head->status < 200 || head->status > 299) {
    co_return ToolOutput::failure("HTTP " + http::status_display(head->status) +
                                  " for URL: " + url);
  }
  const std::string content_type = content_type_of(*head);

  // Only what fits the limit is kept; the rest is counted for the message.
  std::string body;
  std::size_t length = 0;
  // next() yields an error, an empty value at the end of the body, or a chunk. Chunks arrive after
  // content decoding, so the limit applies to decoded bytes.
  while (true) {
    auto chunk = co_await head->body.next();
    if (!chunk) {
      co_return ToolOutput::failure("Failed to read response body: " + chunk.error().message());
    }
    if (!*chunk) break;
    length += (*chunk)->size();
    // Once the running total passes the limit, nothing more is appended, but reading continues so
    // the full size can be reported. A 5242881-byte body is reported as 5242881.
    if (length <= kWebFetchMaxBytes) body += **chunk;
  }
  if (length > kWebFetchMaxBytes) {
    co_return ToolOutput::failure("Response too large: " + std::to_string(length) +
                                  " bytes (max: " + std::to_string(kWebFetchMaxBytes) + " bytes)");
  }
  text::repair_utf8(body);
  // The match is a case-sensitive substring test. "TEXT/HTML", a missing type or an unprintable
  // type returns the body as is, and so does format html.
  if (content_type.find("text/html") == std::string::npos || shape == Shape::kHtml) {
    co_return ToolOutput::ok(std::move(body));
  }
  // The page is moved into the job, so the blocking pool owns it. If the job itself fails, the
  // result is the same notice as a failed parse.
  auto job = [shape, page = std::move(body)] { return shape_html(shape, page); };
  auto shaped = co_await rt::spawn_blocking(std::move(job));
  if (!shaped) co_return ToolOutput::ok(std::string(kUnparsable));
  co_return ToolOutput::ok(std::move(*shaped));
}

}  // namespace

std::string WebFetchTool::name() const { return "web_fetch"; }

std::string WebFetchTool::description() const {
  return "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown "
         "conversion. 5MB response size limit. Configurable timeout (max 120 seconds).";
}

json::Value WebFetchTool::parameters() const {
  json::Value format = schema_property("string", "Optional. Output format. Default: markdown.");
  format.insert("enum", json::Value::array({"markdown", "text", "html"}));
  return tool_schema(
      {
          {"url", schema_property("string",
                                  "Required. The URL to fetch content from. Must start with "
                                  "http:// or https://. Always provide this exact field name: "
                                  "'url'.")},
          {"format", std::move(format)},
          {"timeout", schema_property("integer",
                                      "Optional. Timeout in seconds. Default: 30. Maximum: 120.")},
      },
      {"url"},
      {
          json::Value::object({{"url", "https://example.com"}}),
          json::Value::object({{"url", "https://example.com"}, {"format", "text"}, {"timeout", 15}}),
      });
}

// The context is unused; every call depends only on its arguments.
rt::Task<Result<ToolOutput, GeneralError>> WebFetchTool::execute(const json::Value& args,
                                                                const ToolContext&) const {
  return run_fetch(args);
}

}  // namespace ovrin::code
