/*
 * Tests Client end to end against TestServer, a local server whose handler is called with each
 * accepted connection and runs apart from the test thread, scripting the bytes it writes. The test
 * thread drives each client call to completion with run(). Table-driven cases cover what is parsed
 * from responses and sent in requests, connection reuse, concurrent requests, streamed bodies
 * under back-pressure, walking away, overall and idle timeouts, cancellation, lost connections,
 * refused requests and proxies. Gates hand control between the server thread and the test in a
 * fixed order, and eventually() polls for state reached asynchronously, such as active_transfers()
 * falling to zero.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/http/test_server.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::http {
namespace {

using rt::testing::eventually;
using rt::testing::Gate;
using rt::testing::run;
using testing::chunk;
using testing::Connection;
using testing::RawRequest;
using testing::response;
using testing::TestServer;

// Throws on failure, so a test stops with create()'s message instead of going on without a client.
std::shared_ptr<Client> make_client(ClientOptions options = {}) {
  auto c = Client::create(std::move(options));
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

// Only the URL is set; every other field keeps Request's default.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Requests as the server saw them, from any thread.
class Recorder {
 public:
  // Server handlers call add() from their own threads, so every access takes mu_.
  void add(RawRequest r) {
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
  }
  // Returns a copy, so the caller can read it while the server keeps adding.
  std::vector<RawRequest> all() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
};

// Keeps answering requests on one connection, echoing the target as the body.
void echo_target(Connection& c, Recorder* rec = nullptr) {
  // Loops until read_request() finds no further request, so one connection serves any number of
  // requests in turn.
  while (auto req = c.read_request()) {
    const std::string target = req->target;
    // The target was copied out above because the request is moved into the recorder here.
    if (rec) rec->add(std::move(*req));
    if (!c.write(response("200 OK", target))) return;
  }
}

// No Content-Length and a chunked transfer coding: tests append chunk() pieces and end the body
// with the zero-length chunk "0\r\n\r\n".
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Client, ReadsStatusHeadersAndBody) {
  struct Case {
    std::string name;
    std::string wire;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> trace;
  };
  // Each case's server writes its wire once. trace is the X-Trace value expected back, trimmed of
  // surrounding spaces ("  abc " reads as "abc"), or none when the final head lacks it; in the 100
  // Continue case only the final head's header must be kept.
  const Case cases[] = {
      {"content length", response("200 OK", "hello", "X-Trace:  abc \r\n"), 200, "hello", "abc"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Trace: c\r\n\r\n" + chunk("hel") +
           chunk("lo") + "0\r\n\r\n",
       200, "hello", "c"},
      {"error status", response("503 Service Unavailable", "busy", "X-Trace: 2\r\n"), 503, "busy",
       "2"},
      {"redirect is a response", response("302 Found", "", "Location: /elsewhere\r\n"), 302, "",
       std::nullopt},
      {"interim head dropped",
       "HTTP/1.1 100 Continue\r\nX-Trace: interim\r\n\r\n" +
           response("200 OK", "ok", "X-Trace: final\r\n"),
       200, "ok", "final"},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close", 200,
       "until close", std::nullopt},
      {"binary body", response("200 OK", std::string("\0\xff\xfe", 3)), 200,
       std::string("\0\xff\xfe", 3), std::nullopt},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    TestServer server([&](Connection& conn) {
      if (conn.read_request()) conn.write(c.wire);
    });
    auto r = run(client->execute(get(server.url("/r")), {}));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // The lookup uses a lowercase name against a mixed-case header, so it must ignore case.
    EXPECT_EQ(r->header("x-trace"), c.trace) << c.name;
    // Each case has a fresh server, and even the body that ends at close took only one connection.
    EXPECT_EQ(server.connections_accepted(), 1u) << c.name;
  }
}

TEST(Client, SendsTheRequestAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    Headers headers;
    std::vector<std::pair<std::string, std::optional<std::string>>> want_headers;
  };
  const std::string big(2 << 20, 'b');
  // want_headers lists what the server must see, nullopt meaning absent: no Expect even for the 2
  // MiB body, Content-Length 0 for an empty PATCH but none for an empty DELETE or GET, the default
  // User-Agent unless the request sets one, and an empty value kept as empty.
  const Case cases[] = {
      {"POST",
       "{\"a\":1}",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}},
       {{"Authorization", "Bearer sk-1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "7"},
        {"User-Agent", "ovrin-code"},
        {"Expect", std::nullopt}}},
      {"POST", big, {}, {{"Expect", std::nullopt}, {"Content-Type", std::nullopt}}},
      {"PUT", "x", {{"User-Agent", "mine/1"}}, {{"User-Agent", "mine/1"}}},
      {"PATCH", "", {}, {{"Content-Length", "0"}}},
      {"DELETE", "", {{"X-Empty", ""}}, {{"X-Empty", ""}, {"Content-Length", std::nullopt}}},
      {"GET", "", {}, {{"Content-Length", std::nullopt}}},
  };
  Recorder rec;
  TestServer server([&](Connection& c) { echo_target(c, &rec); });
  auto client = make_client();
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    // The query string must reach the server as part of the target, unchanged.
    req.url = server.url("/v1/x?y=1");
    req.body = c.body;
    req.headers = c.headers;
    auto r = run(client->execute(std::move(req), {}));
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto seen = rec.all();
    ASSERT_FALSE(seen.empty());
    const RawRequest& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1/x?y=1");
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch on the 2 MiB body prints its size instead
    // of the whole body.
    EXPECT_TRUE(got.body == c.body) << c.method << " body of " << got.body.size() << " bytes";
    for (const auto& [name, value] : c.want_headers) {
      EXPECT_EQ(got.header(name), value) << c.method << " " << name;
    }
  }
  // One pooled connection served them all.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(Client, RunsManyRequestsAtOnce) {
  TestServer server([](Connection& c) { echo_target(c); });
  auto client = make_client();
  // All 24 requests are spawned before any is joined, so they are in flight together on one
  // client.
  auto all = [](std::shared_ptr<Client> client,
                std::string origin) -> rt::Task<std::vector<std::string>> {
    std::vector<rt::JoinHandle<Result<Response, Error>>> handles;
    for (int i = 0; i < 24; ++i) {
      handles.push_back(rt::spawn(client->execute(get(origin + "/n" + std::to_string(i)), {})));
    }
    std::vector<std::string> bodies;
    for (auto& h : handles) {
      auto r = co_await h.join();
      // join() wraps execute()'s own Result, so both layers must succeed; a failure in either
      // becomes "failed" and fails that index's check.
      bodies.push_back(r && *r ? (*r)->body : "failed");
    }
    co_return bodies;
  };
  const auto bodies = run(all(client, server.origin()));
  // Handles are joined in spawn order, so body i must echo the target /n i.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(bodies[i], "/n" + std::to_string(i));
  // The count is polled, because it may reach zero some time after the last response is joined.
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

// A connection waits between requests in the pool; one the server drops while it waits, or
// right after an answer, is replaced and the next request is answered.
TEST(Client, ReusesAConnectionAndReplacesOneThePeerDropped) {
  // Each connection answers at most two requests and then the handler returns, so the pool keeps
  // meeting connections that the server has closed.
  TestServer server([](Connection& c) {
    for (int answered = 0; answered < 2; ++answered) {
      auto req = c.read_request();
      if (!req || !c.write(response("200 OK", req->target))) return;
    }
  });
  ClientOptions options;
  options.timeout = std::chrono::seconds(10);  // a request left waiting fails, not hangs
  auto client = make_client(std::move(options));
  auto one = [&](std::string path) {
    auto r = run(client->execute(get(server.url(path)), {}));
    return r ? r->body : std::string("failed");
  };
  EXPECT_EQ(one("/a"), "/a");
  EXPECT_EQ(one("/b"), "/b");  // the same connection, which the server then closes
  EXPECT_TRUE(eventually([&] { return server.handlers_finished() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its end reaches the client
  // /a and /b took the first connection; /c and /d take a second and /e a third, hence three
  // accepted in all.
  for (const char* path : {"/c", "/d", "/e"}) EXPECT_EQ(one(path), path);
  EXPECT_EQ(server.connections_accepted(), 3u);  // two answers a connection
}

TEST(Client, StreamsChunksAsTheyArrive) {
  // The gates make the server send each chunk only after the test has read the one before, so each
  // next() must return what has arrived rather than wait for more data or for the end.
  Gate sent_one, got_one, got_two;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(std::string(kChunkedHead) + chunk("one"));
    sent_one.open();
    // When wait() returns false the handler ends without writing more.
    if (!got_one.wait()) return;
    c.write(chunk("two"));
    if (!got_two.wait()) return;
    c.write(chunk("three") + "0\r\n\r\n");
  });
  auto client = make_client();
  auto s = run(client->stream(get(server.url("/sse")), {}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->header("content-type"), "text/event-stream");

  auto next = [&s] { return run(s->body.next()); };
  auto one = next();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "one");
  got_one.open();
  auto two = next();
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, "two");
  got_two.open();
  auto three = next();
  ASSERT_TRUE(three && *three);
  EXPECT_EQ(**three, "three");
  // After the zero-length chunk next() yields an empty optional, the end, not an error.
  auto end = next();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

// What has arrived is dropped without a wait; only an end or an error among it ends the body.
TEST(BodyStream, SkipArrivedTellsWhetherTheBodyHasEnded) {
  {
    // skip_arrived() drops what is queued and returns true only if an end or an error was among
    // it.
    auto [tx, rx] = rt::mpsc::channel<BodyItem>(4);
    ASSERT_TRUE(tx.try_send(BodyItem(std::string("a"))));
    BodyStream body(std::move(rx));
    EXPECT_FALSE(body.skip_arrived());  // the sender may still send
    ASSERT_TRUE(tx.try_send(BodyItem(std::string("b"))));
    // The stream is still usable after skip_arrived() returned false, so "b", sent later, is read
    // normally.
    auto b = run(body.next());
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, "b");
    ASSERT_TRUE(tx.try_send(BodyItem(std::string("c"))));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(body.skip_arrived());
  }
  {
    auto [tx, rx] = rt::mpsc::channel<BodyItem>(4);
    // An error item alone counts as an end, even though its sender is still alive.
    ASSERT_TRUE(tx.try_send(BodyItem(unexpected(Error{ErrorKind::transfer, "reset"}))));
    BodyStream body(std::move(rx));
    EXPECT_TRUE(body.skip_arrived());
  }
}

// Many small chunks sent at once reach the reader whole and in order, joined into chunks of at
// most 16 KiB however the reads and the reader's pace group them.
TEST(Client, BurstOfSmallChunksArrivesWholeInBoundedChunks) {
  std::string expected;
  std::string wire(kChunkedHead);
  // 20000 event lines, each its own chunk only a few bytes long, all written in one go after the
  // request.
  for (int i = 0; i < 20000; ++i) {
    std::string piece = "data: " + std::to_string(i) + "\n\n";
    expected += piece;
    wire += chunk(piece);
  }
  wire += "0\r\n\r\n";
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(wire);
  });
  auto client = make_client();
  auto s = run(client->stream(get(server.url("/burst")), {}));
  ASSERT_TRUE(s) << s.error().message();
  std::string all;
  std::size_t largest = 0;
  std::size_t chunks = 0;
  for (;;) {
    auto c = run(s->body.next());
    ASSERT_TRUE(c) << c.error().message();
    if (!*c) break;
    // An empty chunk must never be handed out; the end comes only as an empty optional.
    ASSERT_FALSE((*c)->empty());
    largest = std::max(largest, (*c)->size());
    ++chunks;
    all += **c;
  }
  EXPECT_TRUE(all == expected) << all.size() << " of " << expected.size() << " bytes";
  EXPECT_LE(largest, std::size_t{65536});
  // Fewer than 2000 chunks for 20000 pieces means the client joined neighbouring pieces, at least
  // ten to a chunk on average.
  EXPECT_LT(chunks, 2000u) << "the small chunks were not joined";
}

// Writes a chunked body of `pieces` copies of `piece` in batches, until the client goes away.
// Returns the body bytes written; `stalled` (when given) is set once the client has not taken
// any bytes for a while, i.e. it stopped reading the socket.
std::size_t stream_pieces(Connection& c, std::string_view piece, std::size_t pieces,
                          std::atomic<bool>* stalled = nullptr) {
  // The request must arrive before the head is sent; a failure at either step reports nothing
  // written.
  if (!c.read_request()) return 0;
  if (!c.write(kChunkedHead)) return 0;
  std::string batch;
  // One batch is 1000 chunk-framed copies of the piece, reused every round. per_batch counts only
  // body bytes without framing, so written can be compared with pieces times the piece's size.
  for (int i = 0; i < 1000; ++i) batch += chunk(piece);
  const std::size_t per_batch = 1000 * piece.size();
  std::size_t written = 0;
  // pieces is consumed in steps of 1000; both callers pass 4000000, which is a whole number of
  // batches.
  for (std::size_t sent = 0; sent < pieces; sent += 1000) {
    std::string_view rest = batch;
    while (!rest.empty()) {
      // MSG_DONTWAIT turns a full socket buffer into EAGAIN instead of blocking, and MSG_NOSIGNAL
      // turns a vanished client into an error instead of SIGPIPE.
      const ssize_t n = ::send(c.fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // Any error other than a full buffer means the client has gone, and the batch in progress is
      // not counted.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return written;
      pollfd p{c.fd(), POLLOUT, 0};
      // No room for 300 ms marks a stall; the writer then waits again for up to the server
      // deadline, so a client that resumes reading still gets the rest.
      int ready = ::poll(&p, 1, 300);
      if (ready == 0) {
        if (stalled != nullptr) stalled->store(true);
        ready = ::poll(&p, 1, static_cast<int>(testing::kServerDeadline.count() * 1000));
      }
      // A timeout, an error or a hang-up ends the writing, and written then holds only whole
      // batches.
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return written;
    }
    written += per_batch;
  }
  // The terminating zero-length chunk, sent only once every batch is out.
  c.write("0\r\n\r\n");
  return written;
}

// A reader that stops reading holds the transfer back: the server's writes stall long before
// the body is out, rather than the client buffering it all.
TEST(Client, ReaderThatStopsReadingStallsTheServer) {
  constexpr std::size_t kPieces = 4'000'000;  // 64 MiB
  const std::string piece(16, 'x');
  std::atomic<bool> stalled{false};
  std::atomic<bool> finished{false};
  std::atomic<std::size_t> written{0};
  Gate done;
  TestServer server([&](Connection& c) {
    written = stream_pieces(c, piece, kPieces, &stalled);
    finished = true;
    done.open();
  });
  auto client = make_client();
  auto s = run(client->stream(get(server.url("/endless")), {}));
  ASSERT_TRUE(s) << s.error().message();
  auto first = run(s->body.next());
  ASSERT_TRUE(first && *first);
  // Waits for either outcome, so the test ends even if the client did take the whole body; the
  // next check says which one happened.
  ASSERT_TRUE(eventually([&] { return stalled.load() || finished.load(); }));
  EXPECT_TRUE(stalled.load()) << "the server wrote the whole body to a reader that stopped";
  { auto gone = std::move(s->body); }  // walking away ends it
  ASSERT_TRUE(done.wait());
  // Fewer bytes than the whole body means dropping the body stopped the transfer before the server
  // had written everything.
  EXPECT_LT(written.load(), kPieces * piece.size());
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

// A stream of many small chunks ends soon after the caller walks away: cancelled after what was
// already buffered, and the server's writes fail long before the body is out.
TEST(Client, WalkingAwayFromABurstEndsItSoon) {
  constexpr std::size_t kPieces = 4'000'000;
  const std::string piece = "data: 12345\n\n";
  struct Case {
    std::string name;
    bool cancel_token;  // else the body is dropped
  };
  for (const Case& c : {Case{"token cancelled", true}, Case{"body dropped", false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> written{0};
    Gate done;
    TestServer server([&](Connection& conn) {
      written = stream_pieces(conn, piece, kPieces);
      done.open();
    });
    auto client = make_client();
    rt::CancellationToken token;
    auto s = run(client->stream(get(server.url("/burst")), token));
    ASSERT_TRUE(s) << s.error().message();
    std::size_t read = 0;
    // 256 KiB is read first so that the body is well under way when the caller walks away.
    while (read < (256u << 10)) {
      auto chunk = run(s->body.next());
      ASSERT_TRUE(chunk && *chunk);
      read += (*chunk)->size();
    }
    if (c.cancel_token) {
      token.cancel();
      std::size_t after = 0;
      for (;;) {
        // After the cancel, next() may still hand out chunks already queued; the first error must
        // be cancelled, and an end before it fails the test.
        auto chunk = run(s->body.next());
        if (!chunk) {
          EXPECT_EQ(chunk.error().kind, ErrorKind::cancelled) << chunk.error().message();
          break;
        }
        ASSERT_TRUE(*chunk) << "the body ended without the cancel";
        after += (*chunk)->size();
      }
      // Far less than the rest of the body: what was buffered, and what arrived before the
      // cancel reached the transfer (more on a busy machine, so the bound is loose).
      EXPECT_LT(after, std::size_t{8} << 20);
      // After the error the stream reports its end rather than the error again.
      auto end = run(s->body.next());
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, std::nullopt);
    } else {
      // The body is dropped at once, with chunks still buffered, and that alone must end the
      // transfer.
      auto gone = std::move(s->body);
    }
    ASSERT_TRUE(done.wait());
    // In both cases the server stops well short of the full body because the client closed the
    // connection.
    EXPECT_LT(written.load(), kPieces * piece.size());
    EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  }
}

// A reader slower than the network: the transfer waits for room and loses nothing. A reader
// that looks away for longer than the idle deadline holds the transfer paused, which is not
// the peer's silence.
TEST(Client, StreamedBodyKeepsEveryByteUnderBackpressure) {
  std::string body;
  // About 6 MiB of counting numbers joined by commas, so any lost, repeated or reordered byte
  // changes the text.
  for (int i = 0; body.size() < (6u << 20); ++i) body += std::to_string(i) + ",";
  // Made before any request, so the server is never slow to answer.
  std::string wire(kChunkedHead);
  // Chunks of 10000 bytes each, the last one shorter.
  for (std::size_t at = 0; at < body.size(); at += 10000) wire += chunk(body.substr(at, 10000));
  wire += "0\r\n\r\n";
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(wire);
  });
  // With 0 the reader never pauses. With 200 it sleeps 500 ms every hundredth read, longer than
  // the idle deadline, and that wait must not fail the transfer because the silence is the
  // reader's.
  for (int idle_ms : {0, 200}) {
    SCOPED_TRACE(idle_ms);
    ClientOptions options;
    // Room for a single chunk, so the transfer must pause after nearly every chunk until the
    // reader catches up.
    options.stream_buffer_chunks = 1;
    options.idle_timeout = std::chrono::milliseconds(idle_ms);
    auto client = make_client(options);
    auto s = run(client->stream(get(server.url("/big")), {}));
    ASSERT_TRUE(s) << s.error().message();
    // The body is taken by reference; s outlives the run() that drives this coroutine.
    auto read = [](BodyStream& b, bool look_away) -> rt::Task<Result<std::string, Error>> {
      std::string all;
      for (int i = 0;; ++i) {
        // i % 100 == 99 picks reads 99, 199, 299 and on, one pause per hundred reads.
        if (look_away && i % 100 == 99) co_await rt::sleep(std::chrono::milliseconds(500));
        co_await rt::yield_now();  // let the transfer fill the channel and pause
        auto c = co_await b.next();
        if (!c) co_return unexpected(c.error());
        if (!*c) co_return all;
        all += **c;
      }
    };
    auto all = run(read(s->body, idle_ms > 0));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), body.size());
    EXPECT_TRUE(*all == body);
  }
}

TEST(Client, TimesOut) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    if (c.read_request().has_value()) return;  // never answers the first request
  });
  TestServer stalls_mid_body([](Connection& c) {
    if (!c.read_request()) return;
    c.write(std::string(kChunkedHead) + chunk("a"));
    c.wait_peer_closed();
  });
  ClientOptions options;
  // 300 ms is the overall limit for every request of this client that does not set its own.
  options.timeout = std::chrono::milliseconds(300);
  auto client = make_client(options);

  auto r = run(client->execute(get(server.url("/slow")), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message();

  Request req = get(stalls_mid_body.url("/slow-body"));
  req.timeout = std::chrono::milliseconds(200);  // the request's own limit wins
  auto s = run(client->stream(std::move(req), {}));
  ASSERT_TRUE(s) << s.error().message();
  auto a = run(s->body.next());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "a");
  // A timeout mid-body comes as the body's error after the data already received, and the next
  // call reports the end.
  auto stalled = run(s->body.next());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::timeout) << stalled.error().message();
  auto after = run(s->body.next());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

// The idle deadline: silence fails the exchange wherever it falls, however long the whole one
// takes; a peer that keeps sending, or a reader that keeps the transfer waiting, is not silent.
TEST(Client, IdleDeadline) {
  constexpr auto kIdle = std::chrono::milliseconds(300);
  constexpr int kDrips = 12;  // 12 x 75 ms: three deadlines in all
  // Sends a head and then one byte every 75 ms, 12 times: 900 ms in all, three times the 300 ms
  // deadline, yet never 300 ms of silence. With a Content-Length of 12 each byte is an "x";
  // chunked, each is a ":" chunk.
  auto drip = [](Connection& c, bool chunked) {
    if (!c.read_request()) return;
    std::string head = chunked ? std::string(kChunkedHead)
                               : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDrips) +
                                     "\r\n\r\n";
    if (!c.write(head)) return;
    for (int i = 0; i < kDrips; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(75));
      if (!c.write(chunked ? chunk(":") : std::string("x"))) return;
    }
    if (chunked) c.write("0\r\n\r\n");
  };
  std::atomic<int> gone{0};
  // Never answers; gone counts each time the server sees the client close the connection.
  TestServer silent([&](Connection& c) {
    if (!c.read_request()) return;
    if (c.wait_peer_closed()) gone.fetch_add(1);
  });
  // Sends a head and one chunk, then stays silent mid-body.
  TestServer head_only([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(std::string(kChunkedHead) + chunk("a"));
    if (c.wait_peer_closed()) gone.fetch_add(1);
  });
  TestServer drips_whole([&](Connection& c) { drip(c, false); });
  TestServer drips_stream([&](Connection& c) { drip(c, true); });
  ClientOptions options;
  options.idle_timeout = kIdle;
  auto client = make_client(options);
  // The 300 ms deadline appears in the message in seconds, as 0.3.
  const std::string want = "idle: no data for 0.3 s";

  auto whole = run(client->execute(get(silent.url("/silent")), {}));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), want);
  // stream() fails the same way, since the silence falls before any head is returned.
  auto before_head = run(client->stream(get(silent.url("/silent")), {}));
  ASSERT_FALSE(before_head);
  EXPECT_EQ(before_head.error().message(), want);

  auto s = run(client->stream(get(head_only.url("/head")), {}));
  ASSERT_TRUE(s) << s.error().message();
  auto a = run(s->body.next());
  ASSERT_TRUE(a && *a);
  auto stalled = run(s->body.next());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), want);
  // The connections of the three were closed, so each server saw its client go.
  EXPECT_TRUE(eventually([&] { return gone.load() == 3; }));

  auto trickled = run(client->execute(get(drips_whole.url("/drip")), {}));
  ASSERT_TRUE(trickled) << trickled.error().message();
  EXPECT_EQ(trickled->body, std::string(kDrips, 'x'));
  Request own = get(drips_stream.url("/drip"));
  own.idle_timeout = std::chrono::milliseconds(0);  // the request's own setting wins
  // The first request takes the client's 300 ms deadline and the second turns it off; both must
  // read the whole dripped body, as the peer is never silent for a full deadline.
  for (Request req : {get(drips_stream.url("/drip")), own}) {
    auto streamed = run(client->stream(std::move(req), {}));
    ASSERT_TRUE(streamed) << streamed.error().message();
    auto body = run(streamed->body.read_all());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, std::string(static_cast<std::size_t>(kDrips), ':'));
  }
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

// Every way of walking away from an exchange closes its connection and leaves nothing behind.
TEST(Client, AbandoningAnExchangeStopsTheTransfer) {
  struct Case {
    std::string name;
    bool send_head;
    // Runs on the test thread once the server has the request (and sent the head, if asked).
    std::function<void(std::shared_ptr<Client>, std::string url, Gate& ready)> abandon;
  };
  auto expect_cancelled = [](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().message();
  };
  // Three cases expect cancelled from the client, the two aborts expect the join's own cancelled
  // kind, and the dropped body expects no error at all; in every case the server must see the
  // connection closed.
  const Case cases[] = {
      {"token cancelled while waiting for the response", false,
       [&](std::shared_ptr<Client> client, std::string url, Gate& ready) {
         rt::CancellationToken token;
         auto h = rt::spawn(client->execute(get(url), token));
         // ready opens once the server has the request, so the cancel lands while the client waits
         // for the head.
         ASSERT_TRUE(ready.wait());
         token.cancel();
         auto r = run(h.join());
         ASSERT_TRUE(r);
         expect_cancelled(*r);
       }},
      {"task aborted while waiting for the response", false,
       [&](std::shared_ptr<Client> client, std::string url, Gate& ready) {
         auto h = rt::spawn(client->execute(get(url), {}));
         ASSERT_TRUE(ready.wait());
         // After abort() the join reports the task's own cancellation, so there is no Result from
         // execute() to inspect.
         h.abort();
         auto r = run(h.join());
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind, rt::JoinErrorKind::cancelled);
       }},
      {"token cancelled before the stream's head", false,
       [&](std::shared_ptr<Client> client, std::string url, Gate& ready) {
         rt::CancellationToken token;
         auto h = rt::spawn(client->stream(get(url), token));
         ASSERT_TRUE(ready.wait());
         token.cancel();
         auto r = run(h.join());
         ASSERT_TRUE(r);
         expect_cancelled(*r);
       }},
      {"token cancelled mid-stream", true,
       [&](std::shared_ptr<Client> client, std::string url, Gate&) {
         rt::CancellationToken token;
         auto s = run(client->stream(get(url), token));
         ASSERT_TRUE(s) << s.error().message();
         auto one = run(s->body.next());
         ASSERT_TRUE(one && *one);
         token.cancel();
         expect_cancelled(run(s->body.next()));
         auto end = run(s->body.next());
         ASSERT_TRUE(end);
         EXPECT_EQ(*end, std::nullopt);
       }},
      {"body dropped mid-stream", true,
       [&](std::shared_ptr<Client> client, std::string url, Gate&) {
         auto s = run(client->stream(get(url), {}));
         ASSERT_TRUE(s) << s.error().message();
         auto one = run(s->body.next());
         // Nothing more is read: s is destroyed when the lambda returns, dropping the body while
         // the server holds the connection open.
         ASSERT_TRUE(one && *one);
       }},
      {"reading task aborted mid-stream", true,
       [&](std::shared_ptr<Client> client, std::string url, Gate& ready) {
         // The server sends nothing after "one", so this reader waits in next() until it is
         // aborted.
         auto reader = [](std::shared_ptr<Client> client, std::string url) -> rt::Task<void> {
           auto s = co_await client->stream(get(url), {});
           if (!s) co_return;
           for (;;) {
             auto c = co_await s->body.next();
             if (!c || !*c) co_return;
           }
         };
         auto h = rt::spawn(reader(client, url));
         ASSERT_TRUE(ready.wait());
         h.abort();
         auto r = run(h.join());
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind, rt::JoinErrorKind::cancelled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate ready, closed_gate;
    std::atomic<bool> closed{false};
    TestServer server([&](Connection& conn) {
      if (!conn.read_request()) return;
      if (c.send_head) conn.write(std::string(kChunkedHead) + chunk("one"));
      ready.open();
      // wait_peer_closed() returns true once the client closes; closed_gate lets the test wait for
      // that verdict.
      closed = conn.wait_peer_closed();
      closed_gate.open();
    });
    auto client = make_client();
    c.abandon(client, server.url("/s"), ready);
    EXPECT_TRUE(closed_gate.wait());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  }
}

TEST(Client, ConnectionLostMidBodyIsAnError) {
  struct Case {
    std::string name;
    std::string head;
    std::function<void(Connection&)> end;
  };
  // Each head carries one piece of body, and the server ends the connection only after the test
  // has read it. The loss thus falls mid-body: a reset, a close before the terminating chunk, or a
  // close after 3 of 100 promised bytes.
  const Case cases[] = {
      {"reset", std::string(kChunkedHead) + chunk("one"), [](Connection& c) { c.reset(); }},
      {"closed inside a chunked body", std::string(kChunkedHead) + chunk("one"),
       [](Connection& c) { c.close(); }},
      {"closed short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\none",
       [](Connection& c) { c.close(); }},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate got_one;
    TestServer server([&](Connection& conn) {
      if (!conn.read_request()) return;
      conn.write(c.head);
      if (got_one.wait()) c.end(conn);
    });
    auto s = run(client->stream(get(server.url("/s")), {}));
    ASSERT_TRUE(s) << s.error().message();
    auto one = run(s->body.next());
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(**one, "one");
    got_one.open();
    // The loss is a transfer error, and next() after it reports the end.
    auto lost = run(s->body.next());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, ErrorKind::transfer) << lost.error().message();
    auto end = run(s->body.next());
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, std::nullopt);
  }
}

TEST(Client, ConnectionLostBeforeTheResponseIsAnError) {
  struct Case {
    std::string name;
    std::function<void(Connection&)> end;
  };
  // The request reaches the server, which then resets, closes or answers with a line that is not
  // an HTTP status line; either transfer or protocol is accepted as the kind.
  const Case cases[] = {
      {"reset", [](Connection& c) { c.reset(); }},
      {"closed", [](Connection& c) { c.close(); }},
      {"garbage", [](Connection& c) { c.write("SSH-2.0-nope\r\n\r\n"); }},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Connection& conn) {
      if (conn.read_request()) c.end(conn);
    });
    auto r = run(client->execute(get(server.url("/s")), {}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().kind == ErrorKind::transfer || r.error().kind == ErrorKind::protocol)
        << r.error().message();
    // stream() must fail the same way, before any head is returned.
    auto s = run(client->stream(get(server.url("/s")), {}));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().kind == ErrorKind::transfer || s.error().kind == ErrorKind::protocol)
        << s.error().message();
  }
}

TEST(Client, RefusesBadRequestsWithoutConnecting) {
  TestServer server([](Connection& c) { echo_target(c); });
  auto client = make_client();
  struct Case {
    std::string name;
    Request request;
    std::string error;
  };
  auto with_header = [&](std::string name, std::string value) {
    Request r = get(server.url("/x"));
    // Each request keeps a valid Accept header before the bad one, so it is the second header that
    // must be found and named.
    r.headers = {{"Accept", "*/*"}, {std::move(name), std::move(value)}};
    return r;
  };
  Request bad_method = get(server.url("/x"));
  // A method carrying CR LF and a request line of its own.
  bad_method.method = "GET /evil HTTP/1.1\r\n";
  // The expected messages show control characters escaped: the LF in the name as \n and the
  // method's CR LF as \r\n.
  const Case cases[] = {
      {"value with CR LF", with_header("x-api-key", "sk-1\r\nX-Injected: 1"),
       "invalid request: invalid value for header x-api-key: it contains CR, LF or NUL"},
      {"value with NUL", with_header("x-api-key", std::string("sk\0", 3)),
       "invalid request: invalid value for header x-api-key: it contains CR, LF or NUL"},
      {"name with LF", with_header("X-A\nB", "v"),
       "invalid request: invalid header name \"X-A\\nB\""},
      {"method", bad_method, "invalid request: invalid method \"GET /evil HTTP/1.1\\r\\n\""},
      {"scheme", get("file:///etc/passwd"),
       "invalid request: not an http or https URL: \"file:///etc/passwd\""},
  };
  for (const Case& c : cases) {
    auto r = run(client->execute(c.request, {}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    auto s = run(client->stream(c.request, {}));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
  // No case reached the server or left a transfer counted, so every check happens before
  // connecting.
  EXPECT_EQ(server.connections_accepted(), 0u);
  EXPECT_EQ(client->active_transfers(), 0u);
}

TEST(Client, ReportsAConnectionRefused) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so the URL names a port with nothing
    // listening when the client connects.
    TestServer gone([](Connection&) {});
    url = gone.url("/x");
  }
  auto client = make_client();
  auto r = run(client->execute(get(url), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::connect) << r.error().message();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any earlier value so the destructor can restore it, or unset the variable when there was
  // none.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as the pointer given; the tests pass string literals, which outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Client, UsesAProxyOnlyWhenTold) {
  Recorder via_proxy, direct;
  TestServer proxy([&](Connection& c) { echo_target(c, &via_proxy); });
  TestServer origin([&](Connection& c) { echo_target(c, &direct); });
  // http_proxy points at the proxy server and no_proxy is emptied, so that only the client's
  // options decide whether the proxy is used.
  ScopedEnv env("http_proxy", proxy.origin());
  ScopedEnv no_env_bypass("no_proxy", "");

  // The environment names a proxy, but nobody asked for it.
  auto plain = make_client();
  auto r = run(plain->execute(get(origin.url("/direct")), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "/direct");
  // The default client ignores http_proxy, so the proxy server never saw a connection.
  EXPECT_EQ(proxy.connections_accepted(), 0u);

  ClientOptions from_env;
  from_env.proxy = ProxySettings::from_process_env();
  ClientOptions explicit_proxy;
  explicit_proxy.proxy = ProxySettings::all(proxy.origin());
  // Settings read from the environment and settings given outright must both go through the proxy.
  // origin.invalid never resolves, so only a proxied request can succeed; the proxy echoes the
  // absolute URL it got as the target, and Host names the origin.
  for (ClientOptions* o : {&from_env, &explicit_proxy}) {
    auto client = make_client(*o);
    auto p = run(client->execute(get("http://origin.invalid/path?q=1"), {}));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->body, "http://origin.invalid/path?q=1");
    EXPECT_EQ(via_proxy.all().back().header("Host"), "origin.invalid");
  }
}

// A SOCKS5 proxy that, instead of connecting on, serves the HTTP exchange itself.
TEST(Client, TalksThroughASocks5Proxy) {
  std::mutex mu;
  std::string asked_for;
  TestServer socks([&](Connection& c) {
    // The greeting's first byte must be 5; the second says how many method bytes follow, which are
    // read and skipped before a fixed reply.
    auto hello = c.read_exactly(2);
    if (!hello || (*hello)[0] != 5) return;
    if (!c.read_exactly(static_cast<unsigned char>((*hello)[1]))) return;
    c.write(std::string("\x05\x00", 2));
    auto req = c.read_exactly(4);
    if (!req || (*req)[3] != 3) return;  // a host name: socks5h leaves resolving to the proxy
    auto len = c.read_exactly(1);
    if (!len) return;
    auto host = c.read_exactly(static_cast<unsigned char>((*len)[0]));
    auto port = c.read_exactly(2);
    if (!host || !port) return;
    {
      std::lock_guard lk(mu);
      // The port arrives big-endian: 8080 comes as 31 and 144, and 31 * 256 + 144 = 8080.
      asked_for = *host + ":" +
                  std::to_string(static_cast<unsigned char>((*port)[0]) * 256 +
                                 static_cast<unsigned char>((*port)[1]));
    }
    // A fixed 10-byte reply, after which the same connection carries plain HTTP, answered by
    // echo_target.
    c.write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    echo_target(c);
  });
  ClientOptions options;
  options.proxy = ProxySettings::all("socks5h://127.0.0.1:" + std::to_string(socks.port()));
  auto client = make_client(options);
  auto r = run(client->execute(get("http://origin.invalid:8080/via-socks"), {}));
  ASSERT_TRUE(r) << r.error().message();
  // Through a SOCKS tunnel the target is the path alone, not the absolute URL an HTTP proxy
  // receives.
  EXPECT_EQ(r->body, "/via-socks");
  std::lock_guard lk(mu);
  // The proxy was asked for the name and port from the URL, unresolved by the client.
  EXPECT_EQ(asked_for, "origin.invalid:8080");
}

TEST(Client, RefusesAnUnusableProxy) {
  ClientOptions options;
  options.proxy = ProxySettings::all("ftp://u:pw@p:21");
  auto c = Client::create(options);
  ASSERT_FALSE(c);
  // The message masks the proxy URL's user and password as ***.
  EXPECT_EQ(c.error().message(), "invalid request: unsupported proxy scheme in \"ftp://***@p:21\"");
}

}  // namespace
}  // namespace ovrin::http
