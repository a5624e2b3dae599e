/*
 * Checks that the HTTP client accepts an HTTPS server only when the server's certificate chains to
 * a configured root and names the address it connects to. make_cert builds a self-signed EC
 * certificate in memory, TlsServer presents it on a loopback TestServer, and TempFile writes a
 * root to disk for ClientOptions::ca_file. Each case starts a fresh server and client, then
 * expects either a 200 response with body "secure" or an error of kind ErrorKind::tls.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/http/client.hpp"
#include "platform/http/test_server.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::http {
namespace {

using rt::testing::run;
using testing::Connection;
using testing::TestServer;

// A self-signed certificate (its own root) for the given subjectAltName.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// Copies everything written to the memory BIO into a string and frees the BIO, so the caller gives
// up ownership of it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

TestCert make_cert(const std::string& alt_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field is zero-based, so 2 means X.509 v3, which the extensions added below
  // require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The certificate is valid from an hour ago to a day ahead, so a small clock difference cannot
  // make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ovrin test"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed; with CA:TRUE below it can act as its
  // own trust root.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_name.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because later changes would not be
  // covered by the signature.
  X509_sign(x, key, EVP_sha256());
  BIO* cert = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  BIO* pkey = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pkey, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return {bio_text(cert), bio_text(pkey)};
}

// Serves one HTTPS exchange per connection with `cert`; a failed handshake just ends it.
class TlsServer {
 public:
  explicit TlsServer(const TestCert& cert)
      : ctx_(SSL_CTX_new(TLS_server_method())), server_([this](Connection& c) { serve(c); }) {
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, which is why the local
    // copies are freed just after.
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  ~TlsServer() { SSL_CTX_free(ctx_); }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

 private:
  void serve(Connection& c) {
    // OpenSSL writes with write(2): a client that hung up must not kill the test with SIGPIPE.
    static const bool ignore_sigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignore_sigpipe;
    // The receive timeout bounds both SSL_accept and SSL_read, so a client that never sends cannot
    // block this connection's thread indefinitely.
    timeval tv{static_cast<time_t>(testing::kServerDeadline.count()), 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c.fd());
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      // Only the request headers are read, up to the blank line; on EOF or error the loop stops
      // and the reply is still sent.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = testing::response("200 OK", "secure");
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue, so a failed handshake leaves no errors behind for
    // later calls on the same thread.
    ERR_clear_error();
  }

  SSL_CTX* ctx_;
  TestServer server_;  // last: its threads use ctx_
};

class TempFile {
 public:
  explicit TempFile(const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("ovrin-http-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) +
               ".pem")) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any client reads it.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(ClientTls, VerifiesTheServerCertificate) {
  const TestCert for_loopback = make_cert("IP:127.0.0.1");
  const TestCert for_other_host = make_cert("DNS:other.example");
  const TempFile loopback_ca(for_loopback.cert_pem);
  const TempFile other_ca(for_other_host.cert_pem);
  struct Case {
    std::string name;
    const TestCert& served;
    std::string ca_file;
    bool ok;
  };
  // An empty ca_file leaves only the system roots; the last case serves the loopback certificate
  // while trusting only the other certificate, so the chain check fails even though the address
  // matches.
  const Case cases[] = {
      {"unknown root, system roots only", for_loopback, "", false},
      {"trusted root, matching address", for_loopback, loopback_ca.path(), true},
      {"trusted root, another host's name", for_other_host, other_ca.path(), false},
      {"a root that did not sign it", for_loopback, other_ca.path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.served);
    ClientOptions options;
    options.ca_file = c.ca_file;
    auto client = Client::create(options);
    ASSERT_TRUE(client);
    Request req;
    req.url = server.url("/tls");
    // run drives the asynchronous execute to completion and yields its result or error.
    auto r = run((*client)->execute(std::move(req), {}));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r);
      // Requiring kind tls rather than connect shows that the TCP connection succeeded and the
      // handshake itself refused the server.
      EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace ovrin::http
