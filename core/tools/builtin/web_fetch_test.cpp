/*
 * Tests the web_fetch tool against a local test server whose handler gives fixed responses by
 * request path. The fixture's get() builds a url argument from the server's address plus an
 * optional JSON fragment, then runs execute to completion with an empty context. The cases cover
 * the schema, refusals before and after the request, which content types and formats get
 * converted, the size limit before and after gzip decoding, and the timeout rules.
 */
#include "core/tools/builtin/web_fetch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/test_codings.hpp"
#include "platform/http/test_server.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using http::testing::Connection;
using http::testing::response;
using http::testing::TestServer;
using rt::testing::run;

constexpr std::string_view kPage = "<html><head><title>T</title></head><body><h1>Hello</h1>"
                                   "<p>Some <em>text</em> and <a href=\"/x\">a link</a>.</p>"
                                   "</body></html>";

// A paragraph followed by 1100 unclosed divs; the /deep cases expect both the Markdown and the
// text rendering to give up on it.
std::string deep_page() {
  std::string s = "<p>x</p>";
  for (int i = 0; i < 1100; ++i) s += "<div>";
  return s;
}

// Serves fixed answers by path.
void serve(Connection& c) {
  // Answers requests on one connection until the client stops sending or a write fails.
  while (auto req = c.read_request()) {
    const std::string& t = req->target;
    std::string wire;
    if (t == "/html") {
      wire = response("200 OK", kPage, "Content-Type: text/html; charset=utf-8\r\n");
    } else if (t == "/json") {
      wire = response("200 OK", R"({"a":"<b>"})", "Content-Type: application/json\r\n");
    } else if (t == "/untyped") {
      // No Content-Type, so the tool returns the HTML unconverted.
      wire = response("200 OK", kPage);
    } else if (t == "/upper") {
      wire = response("200 OK", kPage, "Content-Type: TEXT/HTML\r\n");
    } else if (t == "/missing") {
      wire = response("404 Not Found", "<h1>nope</h1>", "Content-Type: text/html\r\n");
    } else if (t == "/odd") {
      // A status code with no standard reason phrase, which the tool shows as unknown.
      wire = response("599 Whatever", "");
    } else if (t == "/exact") {
      wire = response("200 OK", std::string(kWebFetchMaxBytes, 'a'));
    } else if (t == "/over") {
      // One byte over the limit, sent plain here and gzip-compressed below; both must be judged by
      // their decoded size.
      wire = response("200 OK", std::string(kWebFetchMaxBytes + 1, 'a'));
    } else if (t == "/gzip-over") {
      wire = response("200 OK", http::testing::gzip(std::string(kWebFetchMaxBytes + 1, 'a')),
                      "Content-Encoding: gzip\r\n");
    } else if (t == "/latin1") {
      wire = response("200 OK", "caf\xe9", "Content-Type: text/plain\r\n");
    } else if (t == "/deep") {
      wire = response("200 OK", deep_page(), "Content-Type: text/html\r\n");
    } else if (t == "/slow") {
      std::this_thread::sleep_for(std::chrono::seconds(3));  // the server's delay, not a wait
      wire = response("200 OK", "late");
    } else if (t == "/moved") {
      // Redirects to /json, which the client follows.
      wire = response("301 Moved Permanently", "", "Location: /json\r\n");
    } else {
      wire = response("500 Internal Server Error", "");
    }
    if (!c.write(wire)) return;
  }
}

class WebFetchToolTest : public ::testing::Test {
 protected:
  ToolOutput call(const json::Value& args) {
    // Refusals come back as failed ToolOutputs inside an ok Result, so an error Result fails the
    // test here.
    auto r = run(tool_.execute(args, ToolContext{}));
    EXPECT_TRUE(r);
    return r ? *r : ToolOutput{};
  }
  ToolOutput get(std::string_view path, std::string_view extra = "") {
    // extra is spliced in right after the url value, so it must start with a comma.
    return call(*json::parse(R"({"url":")" + server_.url(path) + "\"" + std::string(extra) + "}"));
  }
  TestServer server_{serve};
  WebFetchTool tool_;
};

TEST_F(WebFetchToolTest, Definition) {
  EXPECT_EQ(tool_.name(), "web_fetch");
  EXPECT_EQ(json::to_string(tool_.parameters()),
            R"({"additionalProperties":false,"examples":[{"url":"https://example.com"},)"
            R"({"format":"text","timeout":15,"url":"https://example.com"}],"properties":)"
            R"({"format":{"description":"Optional. Output format. Default: markdown.","enum":)"
            R"(["markdown","text","html"],"type":"string"},"timeout":{"description":)"
            R"("Optional. Timeout in seconds. Default: 30. Maximum: 120.","type":"integer"},)"
            R"("url":{"description":"Required. The URL to fetch content from. Must start with )"
            R"(http:// or https://. Always provide this exact field name: 'url'.","type":)"
            R"("string"}},"required":["url"],"type":"object"})");
}

TEST_F(WebFetchToolTest, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "url parameter is required"},
      {R"({"url":7})", "url parameter is required"},
      {R"({"url":"HTTPS://x.test/"})", "URL must start with http:// or https://"},
      {R"({"url":"ftp://x.test/"})", "URL must start with http:// or https://"},
  };
  for (const auto& [args, content] : cases) {
    ToolOutput out = call(*json::parse(args));
    EXPECT_FALSE(out.success) << args;
    EXPECT_EQ(out.content, content) << args;
  }
  ToolOutput missing = get("/missing");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.content, "HTTP 404 Not Found for URL: " + server_.url("/missing"));
  EXPECT_EQ(get("/odd").content, "HTTP 599 <unknown status code> for URL: " + server_.url("/odd"));
  // Port 1 on loopback is expected to refuse the connection, so only the message prefix is fixed.
  ToolOutput refused = call(*json::parse(R"({"url":"http://127.0.0.1:1/"})"));
  EXPECT_TRUE(refused.content.starts_with("Failed to fetch URL http://127.0.0.1:1/: "))
      << refused.content;
}

TEST_F(WebFetchToolTest, FormatsByContentType) {
  const std::string md = "# Hello\n\nSome *text* and [a link](/x).\n";
  const std::string text = "Hello\n\nSome *text* and a link.\n";
  struct Case {
    const char* path;
    const char* extra;
    std::string content;
  };
  // The cases show the following: a "pdf" format falls back to Markdown, and JSON stays raw even
  // with format text. /upper stays raw because the type match is case-sensitive, and the Latin-1
  // byte becomes U+FFFD.
  const Case cases[] = {
      {"/html", "", md},
      {"/html", R"(,"format":"markdown")", md},
      {"/html", R"(,"format":"pdf")", md},
      {"/html", R"(,"format":"text")", text},
      {"/html", R"(,"format":"html")", std::string(kPage)},
      {"/json", R"(,"format":"text")", R"({"a":"<b>"})"},
      {"/json", "", R"({"a":"<b>"})"},
      {"/untyped", "", std::string(kPage)},
      {"/upper", "", std::string(kPage)},
      {"/latin1", "", "caf\uFFFD"},
      {"/moved", "", R"({"a":"<b>"})"},
      {"/deep", "", "[failed to parse HTML]"},
      {"/deep", R"(,"format":"text")", "[failed to parse HTML]"},
  };
  for (const Case& c : cases) {
    ToolOutput out = get(c.path, c.extra);
    EXPECT_TRUE(out.success) << c.path << c.extra << ": " << out.content;
    EXPECT_EQ(out.content, c.content) << c.path << c.extra;
    // None of these outputs carries images or metadata.
    EXPECT_TRUE(out.images.empty());
    EXPECT_FALSE(out.metadata);
  }
}

TEST_F(WebFetchToolTest, SizeLimit) {
  // A body of exactly the limit is accepted whole.
  ToolOutput exact = get("/exact");
  EXPECT_TRUE(exact.success);
  EXPECT_EQ(exact.content.size(), kWebFetchMaxBytes);
  for (const char* path : {"/over", "/gzip-over"}) {
    ToolOutput over = get(path);
    EXPECT_FALSE(over.success) << path;
    // The gzip case reports the decompressed size, so the count is taken after decoding.
    EXPECT_EQ(over.content, "Response too large: 5242881 bytes (max: 5242880 bytes)") << path;
  }
}

TEST_F(WebFetchToolTest, TimeLimits) {
  // A 1-second limit against the server's 3-second delay.
  ToolOutput cut = get("/slow", R"(,"timeout":1)");
  EXPECT_FALSE(cut.success);
  EXPECT_TRUE(cut.content.starts_with("Failed to fetch URL " + server_.url("/slow") +
                                      ": timed out"))
      << cut.content;
  ToolOutput zero = get("/html", R"(,"timeout":0)");
  EXPECT_FALSE(zero.success);
  EXPECT_EQ(zero.content, "Failed to fetch URL " + server_.url("/html") +
                              ": timed out: Operation timed out after 0 milliseconds with 0 "
                              "bytes received");
  EXPECT_EQ(server_.connections_accepted(), 1u);  // the zero limit never connected
  // A fraction or a negative number is the default of 30 seconds.
  for (const char* t : {R"(,"timeout":2.5)", R"(,"timeout":-5)", R"(,"timeout":500)"}) {
    // 500 is clamped to 120 seconds, and all three calls still fetch /json successfully.
    EXPECT_TRUE(get("/json", t).success) << t;
  }
}

}  // namespace
}  // namespace ovrin::code
