#include "platform/http/message.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/http/proxy.hpp"

namespace ovrin::http {
namespace {

constexpr const char* kBadValue =
    "invalid request: invalid value for header x-api-key: it contains CR, LF or NUL";

TEST(ValidateHeader, RefusesWhatCouldSplitTheRequest) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"Authorization", "Bearer sk-abc", ""},
      {"x-api-key", "", ""},
      {"X-Odd!#$%&'*+-.^_`|~", "v\tw", ""},
      {"X-Utf8", "caf\xC3\xA9", ""},
      {"", "v", "invalid request: invalid header name \"\""},
      {"Bad Name", "v", "invalid request: invalid header name \"Bad Name\""},
      {"X:Y", "v", "invalid request: invalid header name \"X:Y\""},
      {"X-A\r\nInjected", "v", "invalid request: invalid header name \"X-A\\r\\nInjected\""},
      {"x-api-key", "sk\r\nX-Evil: 1", kBadValue},
      {"x-api-key", "sk\n", kBadValue},
      {"x-api-key", std::string("sk\0x", 4), kBadValue},
  };
  for (const Case& c : cases) {
    auto r = validate_header(c.name, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_request);
      EXPECT_EQ(r.error().message(), c.error);
      // A rejected value may be a credential: it is never shown.
      EXPECT_EQ(r.error().message().find("sk"), std::string::npos);
    }
  }
}

TEST(ValidateRequest, ChecksMethodUrlAndEveryHeader) {
  struct Case {
    std::string method;
    std::string url;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "https://h/v1", {{"A", "1"}}, ""},
      {"GET", "HTTP://h/", {}, ""},
      {"GET", "ftp://h/f", {}, "invalid request: not an http or https URL: \"ftp://h/f\""},
      {"GET", "h/path", {}, "invalid request: not an http or https URL: \"h/path\""},
      {"GET", "https://u:pw@h/a b?k=v", {},
       "invalid request: URL contains a control character or space: \"https://***@h/a b?k=***\""},
      {"GET", "https://h/\r\nX: y", {},
       "invalid request: URL contains a control character or space: \"https://h/\\r\\nX: y\""},
      {"GET\r\n", "https://h/", {}, "invalid request: invalid method \"GET\\r\\n\""},
      {"", "https://h/", {}, "invalid request: invalid method \"\""},
      {"POST", "https://h/", {{"A", "1"}, {"B", "x\ry"}},
       "invalid request: invalid value for header B: it contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    auto r = validate_request(req);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FindHeader, IgnoresCaseAndTakesTheFirst) {
  const Headers h = {{"Retry-After", "2"}, {"retry-after", "3"}, {"X", ""}};
  EXPECT_EQ(find_header(h, "RETRY-AFTER"), "2");
  EXPECT_EQ(find_header(h, "x"), "");
  EXPECT_EQ(find_header(h, "Retry"), std::nullopt);
}

TEST(ProxySettings, FromEnvFollowsTheUsualVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    ProxySettings want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "localhost"}},
       {"http://p:1", "http://s:2", "localhost"}},
      // HTTP_PROXY can be set by a client through a CGI server's "Proxy:" header.
      {{{"HTTP_PROXY", "http://evil:1"}}, {}},
      {{{"ALL_PROXY", "socks5h://s:1080"}}, {"socks5h://s:1080", "socks5h://s:1080", ""}},
      {{{"all_proxy", "socks5://a:1"}, {"https_proxy", "http://s:2"}},
       {"socks5://a:1", "http://s:2", ""}},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"},
        {"no_proxy", "a"}, {"NO_PROXY", "b"}},
       {"", "http://lower:1", "a"}},
      {{{"http_proxy", ""}, {"all_proxy", "http://fallback:3"}},
       {"http://fallback:3", "http://fallback:3", ""}},
  };
  for (const Case& c : cases) {
    auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const ProxySettings got = ProxySettings::from_env(lookup);
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

TEST(ProxySettings, PicksTheProxyByRequestScheme) {
  ProxySettings s{"http://plain:1", "http://secure:2", ""};
  EXPECT_EQ(s.for_url("https://h/"), "http://secure:2");
  EXPECT_EQ(s.for_url("HTTPS://h/"), "http://secure:2");
  EXPECT_EQ(s.for_url("http://h/"), "http://plain:1");
}

TEST(ValidateProxyUrl, AcceptsHttpAndSocksSchemesOnly) {
  for (std::string_view ok : {"", "proxy:3128", "http://p:1", "HTTPS://p", "socks5://u:pw@p:1080",
                              "socks5h://p", "socks4://p", "socks4a://p"}) {
    EXPECT_TRUE(validate_proxy_url(ok)) << ok;
  }
  auto bad = validate_proxy_url("ftp://u:secret@p:21");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid request: unsupported proxy scheme in \"ftp://***@p:21\"");
  EXPECT_FALSE(validate_proxy_url("http://p:1\r\n"));
}

TEST(StatusDisplay, UsesTheReasonPhraseOrUnknown) {
  struct Row {
    std::uint16_t status;
    const char* shown;
  };
  const Row rows[] = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {529, "529 <unknown status code>"},
      {302, "302 Found"},
  };
  for (const Row& r : rows) EXPECT_EQ(status_display(r.status), r.shown);
}

}  // namespace
}  // namespace ovrin::http
