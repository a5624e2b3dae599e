// Client: the HTTP client, libcurl's multi-socket interface driven by the runtime. One strand
// per client runs every libcurl call, its sockets (Asio descriptors) and its timer; no thread
// is held per request. Connections are pooled per client. TLS is verified against the system
// roots; redirects are followed and bodies decoded only when the options ask (by default a
// 3xx is a response and the body comes as sent); the environment's proxy settings are ignored
// unless passed in. Thread-safe: share one client between tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/proxy.hpp"
#include "platform/http/transport.hpp"

namespace ovrin::http {

struct ClientOptions {
  // Absent: every request goes direct, whatever the environment says.
  std::optional<ProxySettings> proxy;
  // Defaults of every request (Request can override them). A zero overall timeout means no
  // limit; a zero connect timeout leaves libcurl's own (300 s).
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds timeout{0};
  // PEM file of extra trusted roots, used instead of the system roots; empty: system roots.
  std::string ca_file;
  // Room in a streamed body's channel, in chunks (at most 16 KiB each) before the transfer
  // waits for its reader.
  std::size_t stream_buffer_chunks = 16;
  // Sent as User-Agent unless the request has one; empty: none.
  std::string user_agent = "ovrin-code";
  // HTTP/2 where a TLS server offers it. Off: HTTP/1.1 only, so a transfer paused for a slow
  // reader is plain TCP back-pressure on a connection of its own.
  bool allow_http2 = false;
  // Redirects followed in a row, to http and https URLs only; one more, or one to another
  // scheme, fails with ErrorKind::redirect. 0: a 3xx is the response.
  long max_redirects = 0;
  // Advertise gzip and br and undo them before the body is handed on.
  bool decode_content = false;
  // Most body bytes (after decoding) a response may have: execute() fails with
  // ErrorKind::body_too_large, a streamed body ends with it. 0: no limit.
  std::size_t max_body_bytes = 0;
};

class Client final : public Transport {
 public:
  // Fails with invalid_request for an unusable proxy URL, internal if libcurl cannot start.
  static Result<std::shared_ptr<Client>, Error> create(ClientOptions options = {});

  ~Client() override;

  rt::Task<Result<Response, Error>> execute(Request request, rt::CancellationToken token) override;
  rt::Task<Result<StreamResponse, Error>> stream(Request request,
                                                 rt::CancellationToken token) override;

  // Transfers under way (a streamed body counts until it ends or is dropped). For tests and
  // diagnostics.
  std::size_t active_transfers() const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);  // use create()

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovrin::http
