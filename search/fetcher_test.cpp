// The real fetcher and engines against loopback servers: a transport in front of the client
// rewrites the engines' fixed origins to the server's.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/test_codings.hpp"
#include "platform/http/test_server.hpp"
#include "platform/runtime/test_support.hpp"
#include "search/html_engine.hpp"
#include "search/search.hpp"
#include "search/wikipedia.hpp"

namespace ovrin::search {
namespace {

using http::testing::brotli;
using http::testing::Connection;
using http::testing::gzip;
using http::testing::response;
using http::testing::TestServer;
using rt::testing::eventually;
using rt::testing::run;

// Sends every request through a real engine client, but swaps the scheme and host of any https URL
// for the test server's origin, keeping path and query. Other strings pass unchanged, so "not a
// url" and the http URL to port 1 reach the client as given.
class RewritingTransport final : public http::Transport {
 public:
  RewritingTransport(std::string to) : to_(std::move(to)) {
    // Uses engine_client_options, so redirects, decoding, the body cap and the User-Agent behave
    // as the engines' own clients do.
    client_ = std::move(http::Client::create(engine_client_options())).value();
  }
  rt::Task<Result<http::Response, http::Error>> execute(http::Request r,
                                                        rt::CancellationToken t) override {
    r.url = rewrite(r.url);
    return client_->execute(std::move(r), std::move(t));
  }
  rt::Task<Result<http::StreamResponse, http::Error>> stream(http::Request r,
                                                             rt::CancellationToken t) override {
    r.url = rewrite(r.url);
    return client_->stream(std::move(r), std::move(t));
  }

 private:
  std::string rewrite(const std::string& url) const {
    std::size_t slash = url.find('/', url.find("://") + 3);
    return url.starts_with("https://") ? to_ + url.substr(slash) : url;
  }
  std::string to_;
  std::shared_ptr<http::Client> client_;
};

// Pages by path; records the last request's headers.
struct Site {
  std::mutex mu;
  // Written on the server's thread and read by the test, hence the mutex; each request overwrites
  // it.
  http::Headers seen;

  void serve(Connection& c) {
    // Answers every request a connection carries until the peer closes or a write fails.
    while (auto req = c.read_request()) {
      {
        std::lock_guard lk(mu);
        seen = req->headers;
      }
      const std::string& t = req->target;
      std::string wire;
      if (t == "/page") {
        wire = response("200 OK", "<p>page</p>");
      } else if (t == "/missing") {
        wire = response("404 Not Found", "<h1>gone</h1>");
      } else if (t == "/latin1") {
        // Bytes that are not valid UTF-8, to exercise the repair in fetch_text.
        wire = response("200 OK", "caf\xe9 \xff!");
      } else if (t == "/empty") {
        wire = response("204 No Content", "");
      } else if (t == "/gzip") {
        wire = response("200 OK", gzip("zipped text"), "Content-Encoding: gzip\r\n");
      } else if (t == "/br") {
        wire = response("200 OK", brotli("brotli text"), "Content-Encoding: br\r\n");
      } else if (t == "/bomb") {
        // One byte over the cap once decoded, but small on the wire, so only the decoded-size
        // limit can stop it.
        wire = response("200 OK", gzip(std::string(kMaxPageBytes + 1, ' ')),
                        "Content-Encoding: gzip\r\n");
      } else if (t.starts_with("/hop/")) {
        // /hop/N redirects to /hop/N-1 until 0, so /hop/N costs exactly N redirects.
        int n = std::stoi(t.substr(5));
        wire = n == 0 ? response("200 OK", "landed")
                      : response("302 Found", "",
                                 "Location: /hop/" + std::to_string(n - 1) + "\r\n");
      } else if (t == "/ftp") {
        // A redirect to a non-HTTP scheme, which the client reports as a redirect failure.
        wire = response("302 Found", "", "Location: ftp://127.0.0.1/file\r\n");
      } else {
        wire = response("500 Internal Server Error", "");
      }
      if (!c.write(wire)) return;
    }
  }
};

TEST(HttpFetcher, ReadsPagesAsABrowserWould) {
  Site site;
  TestServer server([&](Connection& c) { site.serve(c); });
  HttpFetcher f(std::make_shared<RewritingTransport>(server.origin()));
  const std::string origin = "https://html.duckduckgo.com";
  struct Case {
    const char* path;
    std::string text;
  };
  const Case cases[] = {
      {"/page", "<p>page</p>"},
      {"/missing", "<h1>gone</h1>"},
      {"/latin1", "caf\uFFFD \uFFFD!"},
      {"/empty", ""},
      {"/gzip", "zipped text"},
      {"/br", "brotli text"},
      {"/hop/10", "landed"},
  };
  for (const Case& c : cases) {
    // Every path goes under the DuckDuckGo host; the transport routes it to the loopback server.
    auto r = run(f.fetch(origin + c.path, {}));
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, c.text) << c.path;
  }
  // seen holds the last request's headers, from /hop/0 at the end of a redirect chain, so these
  // headers are also sent on redirected requests.
  std::lock_guard lk(site.mu);
  EXPECT_EQ(http::find_header(site.seen, "User-Agent"), kBrowserUserAgent);
  EXPECT_EQ(kBrowserUserAgent.size(), 117u);
  EXPECT_EQ(http::find_header(site.seen, "Accept"), "*/*");
  EXPECT_EQ(http::find_header(site.seen, "Accept-Encoding"), "gzip, br");
}

TEST(HttpFetcher, FailuresCarryTheClientDescription) {
  Site site;
  TestServer server([&](Connection& c) { site.serve(c); });
  HttpFetcher f(std::make_shared<RewritingTransport>(server.origin()));
  const std::string origin = "https://html.duckduckgo.com";
  struct Case {
    std::string url;
    std::string message;
  };
  // Each expected text is describe's output behind the "HTTP request failed: " prefix that a
  // SearchError::http message carries.
  const Case cases[] = {
      {origin + "/hop/11",
       "HTTP request failed: error following redirect for url (" + origin + "/hop/11)"},
      {origin + "/ftp", "HTTP request failed: error following redirect for url (" + origin +
                            "/ftp)"},
      {origin + "/bomb", "HTTP request failed: response body larger than 33554432 bytes for url (" +
                             origin + "/bomb)"},
      {"not a url", "HTTP request failed: builder error for url (not a url)"},
      {"http://127.0.0.1:1/", "HTTP request failed: error sending request for url "
                              "(http://127.0.0.1:1/)"},
  };
  for (const Case& c : cases) {
    auto r = run(f.fetch(c.url, {}));
    // The size is only printed when r unexpectedly holds a body.
    ASSERT_FALSE(r) << c.url << " gave " << r->size() << " bytes";
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(WikipediaEngine, AsksTheSearchInterface) {
  std::string target;
  TestServer server([&](Connection& c) {
    auto req = c.read_request();
    if (!req) return;
    target = req->target;
    c.write(response("200 OK",
                     R"j({"query":{"search":[{"title":"Rust (programming language)",)j"
                     R"j("snippet":"<span>Rust</span> is","pageid":1}]}})j"));
  });
  // This engine takes the transport directly rather than a PageFetcher. The checks show spaces
  // encoded as %20, a limit of ten, and the title's spaces turned into underscores in the article
  // URL.
  WikipediaEngine e(std::make_shared<RewritingTransport>(server.origin()));
  auto r = run(e.search(std::make_shared<SearchQuery>("rust lang"), {}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].url, "https://en.wikipedia.org/wiki/Rust_(programming_language)");
  // The snippet's markup is reduced to its text.
  EXPECT_EQ((*r)[0].content, "Rust is");
  EXPECT_EQ(target,
            "/w/api.php?action=query&list=search&srsearch=rust%20lang&format=json&srlimit=10");
}

// Accepts connections, reads the request and never answers; counts the clients that left.
struct Stall {
  // Counts clients whose request arrived; tests wait on it before acting.
  std::atomic<int> waiting{0};
  std::atomic<int> gone{0};
  void serve(Connection& c) {
    if (!c.read_request()) return;
    waiting.fetch_add(1);
    // A true result means the client closed its end, which is how an abort or timeout is observed
    // here.
    if (c.wait_peer_closed()) gone.fetch_add(1);
  }
};

TEST(HtmlEngines, NeverAnsweringServerIsCutAtTheLimit) {
  Stall stall;
  TestServer server([&](Connection& c) { stall.serve(c); });
  Search s;
  s.add_engine(std::make_shared<HtmlEngine>(
      duckduckgo_config(),
      std::make_shared<HttpFetcher>(std::make_shared<RewritingTransport>(server.origin())),
      std::make_shared<DuckDuckGoParser>()));
  // run_engine takes the smaller of this and the engine's own limit, so one second bounds the
  // wait.
  s.set_timeout(std::chrono::seconds(1));
  auto r = run(s.search(std::make_shared<SearchQuery>("q"), {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errors, (std::vector<std::pair<std::string, std::string>>{
                           {"DuckDuckGo", "timed out"}}));
  // gone reaching 1 shows that the timeout also closed the connection, not just the wait.
  EXPECT_TRUE(eventually([&] { return stall.gone.load() == 1; }));
}

TEST(HtmlEngines, CancellingTheCallClosesEveryConnection) {
  Stall stall;
  TestServer server([&](Connection& c) { stall.serve(c); });
  Search s;
  // Each call builds a new fetcher and client, so the three engines open separate connections.
  auto transport = [&] {
    return std::make_shared<HttpFetcher>(std::make_shared<RewritingTransport>(server.origin()));
  };
  s.add_engine(std::make_shared<HtmlEngine>(duckduckgo_config(), transport(),
                                            std::make_shared<DuckDuckGoParser>()));
  s.add_engine(std::make_shared<HtmlEngine>(brave_config(), transport(),
                                            std::make_shared<BraveParser>()));
  s.add_engine(std::make_shared<WikipediaEngine>(
      std::make_shared<RewritingTransport>(server.origin())));
  auto handle = rt::spawn(s.search(std::make_shared<SearchQuery>("q"), {}));
  // Waits until all three requests are in, so every engine holds an open connection when the abort
  // lands.
  ASSERT_TRUE(eventually([&] { return stall.waiting.load() == 3; }));
  // Aborting drops the search task and its JoinSet, which aborts each engine search and so closes
  // each connection.
  handle.abort();
  EXPECT_TRUE(eventually([&] { return stall.gone.load() == 3; }));
}

}  // namespace
}  // namespace ovrin::search
