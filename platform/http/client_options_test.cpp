// The client's opt-in behaviour: following redirects, decoding gzip and br, and the body cap.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/http/client.hpp"
#include "platform/http/test_server.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::http {
namespace {

using rt::testing::run;
using testing::Connection;
using testing::response;
using testing::TestServer;

// The client for these options; creating one only fails when libcurl cannot start.
std::shared_ptr<Client> client_for(ClientOptions options) {
  // The options passed in by these tests are ones libcurl accepts, so the result is taken as a
  // value without a check.
  return std::move(Client::create(std::move(options))).value();
}

// Runs one GET either through execute() or, when streamed, through stream() and read_all(). Both
// paths are folded into a Response holding only status and body, so each test checks both with the
// same assertions.
Result<Response, Error> fetch(Client& client, std::string url, bool streamed = false) {
  Request r;
  r.url = std::move(url);
  if (!streamed) return run(client.execute(std::move(r), {}));
  auto s = run(client.stream(std::move(r), {}));
  // A failed head, such as a redirect error, ends here before any body is read.
  if (!s) return unexpected(std::move(s).error());
  auto body = run(s->body.read_all());
  // Errors found while the body streams, such as the body cap, come from read_all().
  if (!body) return unexpected(std::move(body).error());
  Response out;
  out.status = s->status;
  out.body = std::move(*body);
  return out;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // windowBits 15 + 16 makes zlib write a gzip wrapper (header and CRC trailer) rather than a raw
  // zlib stream, which is what Content-Encoding: gzip carries.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case output size, plus slack, so one deflate call with Z_FINISH
  // fits the whole output.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is what deflate wrote, so the rest of the buffer is trimmed away.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the compressed length, so the resize
  // after the call trims the output.
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// /hop/N answers with a redirect to /hop/N-1; /hop/0 with "arrived"; /ftp with a redirect to
// an ftp URL.
void hops(Connection& c) {
  while (auto req = c.read_request()) {
    std::string t = req->target;
    std::string wire;
    if (t == "/hop/0") {
      wire = response("200 OK", "arrived");
    } else if (t.starts_with("/hop/")) {
      // The number after "/hop/" (five characters) is the hops left: /hop/10 leads to /hop/9 and
      // on down to /hop/0, ten redirects in all.
      int n = std::stoi(t.substr(5));
      wire = response("302 Found", "moved body",
                      "Location: /hop/" + std::to_string(n - 1) + "\r\n");
    } else {
      // Any other target, /ftp in the test, redirects to a non-HTTP scheme, which the client must
      // refuse however many redirects it allows.
      wire = response("301 Moved Permanently", "", "Location: ftp://127.0.0.1/x\r\n");
    }
    // A failed write means the client has gone, so the handler ends.
    if (!c.write(wire)) return;
  }
}

TEST(ClientOptions, FollowsRedirectsUpToTheLimit) {
  TestServer server(hops);
  ClientOptions o;
  o.max_redirects = 10;
  auto client = client_for(o);
  // /hop/10 needs exactly ten redirects, the limit, so it arrives; /hop/11 below needs eleven and
  // fails.
  auto ten = fetch(*client, server.url("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  // The streamed path follows redirects too, and its head is the final 200 one.
  auto streamed = fetch(*client, server.url("/hop/3"), true);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body, "arrived");

  for (const char* path : {"/hop/11", "/ftp"}) {
    auto r = fetch(*client, server.url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::redirect) << path << ": " << r.error().message();
  }
  // Without the option a redirect is the response.
  auto plain = fetch(*client_for({}), server.url("/hop/1"));
  ASSERT_TRUE(plain);
  // A client made with default options does not follow, so the 302 itself comes back.
  EXPECT_EQ(plain->status, 302);
}

TEST(ClientOptions, DecodesGzipAndBrotli) {
  const std::string text(100000, 'z');
  struct Case {
    const char* coding;
    std::string body;
  };
  // identity sends the text as it is, so with decoding on, a body with no coding to undo must
  // still come through unchanged.
  const Case cases[] = {{"gzip", gzip(text)}, {"br", brotli(text)}, {"identity", text}};
  for (const Case& c : cases) {
    std::string accept;
    TestServer server([&](Connection& conn) {
      auto req = conn.read_request();
      if (!req) return;
      // Records the Accept-Encoding header the client advertised, or an empty string if it sent
      // none.
      accept = std::string(req->header("Accept-Encoding").value_or(""));
      conn.write(response("200 OK", c.body, "Content-Encoding: " + std::string(c.coding) + "\r\n"));
    });
    ClientOptions o;
    o.decode_content = true;
    auto r = fetch(*client_for(o), server.url("/"));
    ASSERT_TRUE(r) << c.coding << ": " << r.error().message();
    EXPECT_EQ(r->body, text) << c.coding;
    // With decode_content the client must advertise exactly "gzip, br", in every case including
    // identity.
    EXPECT_EQ(accept, "gzip, br");
  }
}

TEST(ClientOptions, CapsTheDecodedBody) {
  constexpr std::size_t kCap = 1 << 20;
  const std::string bomb = gzip(std::string(64 << 20, '\0'));  // 64 MiB from about 64 KiB
  struct Case {
    const char* name;
    std::string wire;
    bool fits;
  };
  // The cap counts decoded bytes: kCap bytes fit, kCap + 1 fail, and the bomb fails although its
  // wire size is far under the cap.
  const Case cases[] = {
      {"at the cap", response("200 OK", std::string(kCap, 'a')), true},
      {"one byte over", response("200 OK", std::string(kCap + 1, 'a')), false},
      {"gzip bomb", response("200 OK", bomb, "Content-Encoding: gzip\r\n"), false},
  };
  ClientOptions o;
  o.decode_content = true;
  o.max_body_bytes = kCap;
  auto client = client_for(o);
  for (const Case& c : cases) {
    TestServer server([&](Connection& conn) {
      if (conn.read_request()) conn.write(c.wire);
    });
    auto r = fetch(*client, server.url("/"));
    EXPECT_EQ(r.has_value(), c.fits) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::body_too_large) << c.name;
      // The message names the cap in bytes: 1 << 20 is 1048576.
      EXPECT_EQ(r.error().message(), "response body too large: more than 1048576 bytes");
    }
    // The streamed path must hit the same cap, this time as the body's error rather than from
    // execute().
    auto streamed = fetch(*client, server.url("/"), true);
    EXPECT_EQ(streamed.has_value(), c.fits) << c.name;
    if (!streamed) {
      EXPECT_EQ(streamed.error().kind, ErrorKind::body_too_large) << c.name;
    }
  }
}

}  // namespace
}  // namespace ovrin::http
