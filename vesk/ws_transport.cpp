/*
 * Carries the client's JSON-RPC messages over one WebSocket, plain or TLS. open_connection checks
 * and parses the address, builds a WsImpl for ws or wss on a fresh strand, and opens it: resolve,
 * TCP connect, TLS handshake, then upgrade. The whole opening runs under a watchdog that shuts the
 * socket after kReplyLimit. connect then spawns read_messages, which reads whole messages on the
 * strand and hands the text ones to the shared PendingReplies until a read fails. Requests and
 * notifications go through request_over and notify_over, whose writes end in guarded_write; each
 * stream operation reaches the strand through on_strand, which forwards the caller's cancellation
 * as a token.
 */
#include "vesk/ws_transport.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <utility>

#include "platform/http/message.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "vesk/line_splitter.hpp"
#include "vesk/stream_channel.hpp"

namespace ovrin::vesk {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = rt::Strand;
using ErrorCode = boost::system::error_code;

// The parts of a ws or wss address needed to connect: the host without brackets, the port as
// digits (defaulted when absent), and the request target holding the path and query.
struct WsUrl {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

// ASCII-only lowercasing, so the result never depends on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowercased, so prefix must already be lowercase, as the scheme literals below are.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl u;
  if (starts_with_nocase(url, "wss://")) {
    u.secure = true;
    url.remove_prefix(6);
  } else if (starts_with_nocase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // A fragment is never sent to the server, so it is cut off before the address is split.
  url = url.substr(0, url.find('#'));
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // User info up to the last '@' is dropped, so it never reaches the Host header.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Without brackets, the last colon splits off the port. When there is no colon, substr(0,
    // npos) keeps the whole authority as the host.
    std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Default ports follow the scheme. open_steps makes the same comparison to leave a default port
  // out of the Host header.
  u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
  // A missing path becomes "/", keeping any query after it, since the request target must start
  // with a slash.
  u.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

// One WebSocket connection, whatever lies beneath it. Every operation on the stream runs on
// its strand.
class WsConnection : public MessageWriter, public std::enable_shared_from_this<WsConnection> {
 public:
  // One whole received message, or the error that ended reading. A message over kMaxMessageBytes
  // has its data emptied and oversized set, while the rest of it is still read off the stream.
  struct Message {
    ErrorCode ec;
    bool text = false;
    bool oversized = false;
    std::string data;
  };

  explicit WsConnection(Strand strand) : strand_(std::move(strand)) {}

  const Strand& strand() const { return strand_; }
  // Closes the socket beneath: every pending operation ends.
  virtual void shut() = 0;
  virtual rt::Task<ErrorCode> open(WsUrl url) = 0;
  virtual rt::Task<Message> read() = 0;
  virtual rt::Task<ErrorCode> write_text(std::string text) = 0;
  virtual rt::Task<ErrorCode> send_close() = 0;

  rt::Task<Result<void, VeskError>> write(std::string text) override;

  // Set by the watchdog before it shuts the socket, so a step that fails afterwards can report a
  // timeout instead of a socket error.
  std::atomic<bool> timed_out{false};

 private:
  Strand strand_;
};

// Closes the connection when `limit` passes first; aborted once the guarded step is done.
rt::Task<void> watchdog(std::shared_ptr<WsConnection> c) {
  // Sleeps for the whole limit; aborting the task during this sleep is how a finished step disarms
  // it.
  co_await rt::sleep(kReplyLimit);
  // The flag is set before the shut, so the failure the shut causes in the guarded step always
  // finds the flag already set.
  c->timed_out = true;
  c->shut();
}

// Runs a watchdog over one step; ends it however the step ends, so a cancelled step leaves no
// timer holding the connection.
class Watched {
 public:
  // The watchdog is spawned at construction, so the limit counts from the start of the guarded
  // step.
  explicit Watched(std::shared_ptr<WsConnection> c) : dog_(rt::spawn(watchdog(std::move(c)))) {}
  // Aborting in the destructor also covers a step left through cancellation or an exception.
  ~Watched() { dog_.abort(); }
  // Ends the watchdog and waits for it, so whether it fired is settled.
  rt::Task<void> settle() {
    // After the join, timed_out holds its final value: the watchdog has either fired completely or
    // will never run.
    dog_.abort();
    (void)co_await dog_.join();
  }

 private:
  rt::JoinHandle<void> dog_;
};

// The strand's side of a step: `op` until `token` is cancelled, then cut short and awaited to
// its end. Cut short before it had a value, it ends as a cancelled operation does.
template <class T>
rt::Task<T> strand_step(rt::CancellationToken token, rt::Task<T> op) {
  // until_cancelled yields an empty result when the token won. The system_error then reaches the
  // awaiting caller through the completion's exception_ptr.
  auto r = co_await rt::until_cancelled(std::move(token), std::move(op));
  if (!r) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}

// Passes the caller's cancellation on as a token. The handler holds its own copy of the token,
// so a cancel emitted after the step ended touches nothing freed.
struct StepCanceller {
  rt::CancellationToken token;
  void operator()(asio::cancellation_type_t type) const {
    // Every cancellation type other than none (terminal, partial or total) cancels the step.
    if (type != asio::cancellation_type::none) token.cancel();
  }
};

// The initiation object for async_initiate: it starts op on the strand and delivers its exception
// or value to the caller's handler.
template <class T>
struct StrandStepStart {
  Strand strand;

  template <class Handler>
  void operator()(Handler handler, rt::Task<T> op) const {
    // Each step gets a fresh token, shared by the slot's handler and the step itself.
    rt::CancellationToken token;
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<StepCanceller>(StepCanceller{token});
    // This is the executor the caller resumes on. The completion is bound to it, so the caller
    // never continues on the connection's strand.
    auto back = asio::get_associated_executor(handler);
    // The step is spawned with no slot of its own: the caller's cancellation reaches it only
    // through the token. Completion runs on the caller's executor, where its slot is emitted,
    // so clearing the slot there cannot race an emit.
    asio::co_spawn(strand, strand_step<T>(std::move(token), std::move(op)),
                   asio::bind_executor(back, [handler = std::move(handler), slot](
                                                 std::exception_ptr e, T value) mutable {
                     if (slot.is_connected()) slot.clear();
                     std::move(handler)(std::move(e), std::move(value));
                   }));
  }
};

// Runs `op` on the connection's strand and resumes the caller on its own.
template <class T>
rt::Task<T> on_strand(Strand strand, rt::Task<T> op) {
  // With use_awaitable, the caller stays suspended until the completion handler runs. An exception
  // thrown by the step, including the cancellation one, is rethrown here.
  StrandStepStart<T> start{std::move(strand)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, T)>(
      std::move(start), asio::use_awaitable, std::move(op));
}

// Writes one message under a watchdog. The inner block ends Watched, and so aborts the timer, as
// soon as the write returns, before the error code is examined.
rt::Task<Result<void, VeskError>> guarded_write(std::shared_ptr<WsConnection> c,
                                                std::string text) {
  ErrorCode ec;
  {
    Watched watched(c);
    ec = co_await on_strand(c->strand(), c->write_text(std::move(text)));
  }
  // The watchdog shut the socket under a write that outlived the limit.
  if (ec && c->timed_out) co_return unexpected(VeskError::timeout(kReplyTimeoutMs));
  // Any other write error becomes a transport error carrying the system message.
  if (ec) co_return unexpected(VeskError::transport("Failed to send: " + ec.message()));
  co_return done();
}

// The steps are static coroutines taking a raw pointer. The shared_ptr held by each caller of
// on_strand keeps the object alive while a step runs.
template <class Ws>
class WsImpl final : public WsConnection {
 public:
  // Secure exactly when the layer under the WebSocket is not a bare TCP stream, that is, for the
  // ssl_stream.
  static constexpr bool kSecure = !std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>;

  // `tls` is for wss only; it lives as long as the stream.
  WsImpl(Strand strand, std::unique_ptr<asio::ssl::context> tls)
      : WsConnection(strand), resolver_(strand), tls_(std::move(tls)), ws_(make(strand, tls_.get())) {}

  // Posted to the strand because the stream is touched only there. The captured self keeps the
  // object alive until the posted work runs, and errors are ignored because the socket may already
  // be closed.
  void shut() override {
    auto self = std::static_pointer_cast<WsImpl>(shared_from_this());
    asio::post(strand(), [self] {
      ErrorCode ignored;
      // Cancelling the resolver ends a resolve still under way, which closing the socket alone
      // would not do.
      self->resolver_.cancel();
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  rt::Task<ErrorCode> open(WsUrl url) override { return open_steps(this, std::move(url)); }
  rt::Task<Message> read() override { return read_steps(this); }
  rt::Task<ErrorCode> write_text(std::string text) override {
    return write_steps(this, std::move(text));
  }
  rt::Task<ErrorCode> send_close() override { return close_steps(this); }

 private:
  static rt::Task<ErrorCode> open_steps(WsImpl* s, WsUrl url) {
    // Each stage returns its error code at once; open_connection turns that code into the failure
    // text through ec.message().
    auto [rec, endpoints] = co_await s->resolver_.async_resolve(
        url.host, url.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] = co_await beast::get_lowest_layer(s->ws_).async_connect(
        endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return cec;
    // Nagle's algorithm is turned off so each small message goes out without waiting for more
    // data.
    beast::get_lowest_layer(s->ws_).socket().set_option(tcp::no_delay(true));
    if constexpr (kSecure) {
      auto& tls = s->ws_.next_layer();
      ErrorCode addr_ec;
      // make_address succeeds only for an IP literal, so addr_ec being set means host is a name.
      asio::ip::make_address(url.host, addr_ec);
      // Names, not addresses, go in the server name indication.
      if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        // A failure to set the server name is reported with the error code OpenSSL queued.
        co_return ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      // The certificate must match url.host, which is why a certificate for localhost is refused
      // when connecting to 127.0.0.1.
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
      if (hec) co_return hec;
    }
    // Only the upgrade is bounded by kReplyLimit. There is no idle timeout and there are no pings,
    // so a quiet connection stays open and waiting replies are limited by PendingReplies' own
    // timer.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kReplyLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    s->ws_.set_option(t);
    // Zero lifts Beast's own size limit; read_steps enforces kMaxMessageBytes itself.
    s->ws_.read_message_max(0);
    // Outgoing messages are sent as text frames.
    s->ws_.text(true);
    // An IPv6 literal is bracketed, or its colons would read as the port's.
    std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    // Example: wss to port 443 sends the Host "localhost", while ws to ::1 on port 9000 sends
    // "[::1]:9000".
    if (url.port != (url.secure ? "443" : "80")) host += ":" + url.port;
    auto [wec] = co_await s->ws_.async_handshake(host, url.target,
                                                 asio::as_tuple(asio::use_awaitable));
    co_return wec;
  }

  // Reads frame pieces of up to 65536 bytes until the message is done. Once the total would pass
  // kMaxMessageBytes, the partial data is freed and later pieces are discarded, so an oversized
  // message is drained without being buffered.
  static rt::Task<Message> read_steps(WsImpl* s) {
    Message m;
    beast::flat_buffer buffer;
    do {
      auto [ec, n] =
          co_await s->ws_.async_read_some(buffer, 65536, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        m.ec = ec;
        co_return m;
      }
      if (!m.oversized) {
        if (m.data.size() + buffer.size() > kMaxMessageBytes) {
          m.oversized = true;
          m.data.clear();
          m.data.shrink_to_fit();
        } else {
          m.data.append(beast::buffers_to_string(buffer.data()));
        }
      }
      // The buffer is emptied each round, so it never holds more than one read.
      buffer.consume(buffer.size());
    } while (!s->ws_.is_message_done());
    // got_text reports the opcode of the message just read; read_messages drops any message that
    // is not text.
    m.text = s->ws_.got_text();
    co_return m;
  }

  // A single async_write sends the whole text as one WebSocket message.
  static rt::Task<ErrorCode> write_steps(WsImpl* s, std::string text) {
    auto [ec, n] =
        co_await s->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Sends a close frame with an empty close reason.
  static rt::Task<ErrorCode> close_steps(WsImpl* s) {
    auto [ec] = co_await s->ws_.async_close(websocket::close_reason{},
                                            asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // The TLS stream needs the context at construction, while the plain stream takes only the
  // executor.
  static Ws make(const Strand& strand, asio::ssl::context* tls) {
    if constexpr (kSecure) {
      return Ws(strand, *tls);
    } else {
      (void)tls;
      return Ws(strand);
    }
  }

  // Declared in this order so that tls_ already exists when ws_ is built from it in the
  // constructor.
  tcp::resolver resolver_;
  std::unique_ptr<asio::ssl::context> tls_;
  Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Every write goes through guarded_write and so is bounded by the watchdog; request_over and
// notify_over hold write_lock around it.
rt::Task<Result<void, VeskError>> WsConnection::write(std::string text) {
  return guarded_write(shared_from_this(), std::move(text));
}

// The one reader on this connection. Any read error ends the loop, whether it comes from the
// peer's close or from a shut by the watchdog or the transport's destructor; only then is pending
// closed.
rt::Task<void> read_messages(std::shared_ptr<WsConnection> c,
                             std::shared_ptr<PendingReplies> pending) {
  for (;;) {
    WsConnection::Message m = co_await on_strand(c->strand(), c->read());
    if (m.ec) break;
    // Binary and oversized messages are skipped, so a request answered in one of them runs into
    // its timeout.
    if (m.text && !m.oversized) pending->deliver(m.data);
  }
  pending->close();
}

rt::Task<Result<std::shared_ptr<WsConnection>, VeskError>> open_connection(std::string address) {
  auto fail = [](std::string why) {
    return VeskError::transport("WebSocket connection failed: " + std::move(why));
  };
  // A space or control byte would end the request line early or start a header line of its
  // own; the address (which may hold the token) is not shown.
  if (http::url_has_space_or_control(address)) {
    co_return unexpected(fail("URL contains a control character or space"));
  }
  std::optional<WsUrl> url = parse_ws_url(address);
  if (!url) co_return unexpected(fail("URL is not a ws:// or wss:// address"));
  // Each connection gets a fresh strand, so its stream operations are serialised separately from
  // those of any other connection.
  Strand strand = rt::Runtime::get().make_strand();
  std::shared_ptr<WsConnection> c;
  if (url->secure) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    ErrorCode ec;
    // OpenSSL's default verify paths honour SSL_CERT_FILE, as the tests rely on. An error while
    // loading them is ignored here.
    tls->set_default_verify_paths(ec);
    tls->set_verify_mode(asio::ssl::verify_peer);
    c = std::make_shared<WsImpl<SecureWs>>(strand, std::move(tls));
  } else {
    c = std::make_shared<WsImpl<PlainWs>>(strand, nullptr);
  }
  // One watchdog covers every stage of opening, so the 10000ms limit applies to the whole connect.
  Watched watched(c);
  ErrorCode ec = co_await on_strand(c->strand(), c->open(std::move(*url)));
  // The watchdog is settled before timed_out is read, so a watchdog firing at the very end is not
  // missed.
  co_await watched.settle();
  // A timeout is reported as such, even though the open step also returned an error from the
  // socket that was shut.
  if (c->timed_out) co_return unexpected(fail("timed out after 10000ms"));
  if (ec) {
    // The connection is shut on failure, so a half-opened socket does not linger.
    c->shut();
    co_return unexpected(fail(ec.message()));
  }
  co_return c;
}

}  // namespace detail

VeskWebSocketTransport::VeskWebSocketTransport(std::shared_ptr<detail::WsConnection> connection,
                                               std::shared_ptr<detail::PendingReplies> pending)
    : connection_(std::move(connection)), pending_(std::move(pending)) {}

// The transport owns the connection's end: destroying it shuts the socket, which fails the
// reader's pending read and so closes the pending replies.
VeskWebSocketTransport::~VeskWebSocketTransport() { connection_->shut(); }

rt::Task<Result<std::shared_ptr<VeskWebSocketTransport>, VeskError>>
VeskWebSocketTransport::connect(std::string url, std::optional<std::string> auth_token) {
  // The token goes into the address before the checks, so open_connection's control-byte test also
  // covers the escaped token.
  auto c = co_await detail::open_connection(url_with_token(url, auth_token));
  if (!c) co_return unexpected(std::move(c.error()));
  auto pending = std::make_shared<detail::PendingReplies>();
  // The reader task is detached. It holds the connection and the pending set until a read fails.
  rt::spawn(detail::read_messages(*c, pending));
  co_return std::make_shared<VeskWebSocketTransport>(std::move(*c), std::move(pending));
}

rt::Task<Result<VeskResponse, VeskError>> VeskWebSocketTransport::send_request(
    VeskRequest request) const {
  return detail::request_over(connection_, pending_, std::move(request));
}

rt::Task<Result<void, VeskError>> VeskWebSocketTransport::send_notification(
    VeskNotification notification) const {
  return detail::notify_over(connection_, std::move(notification));
}

namespace detail {

// Holding write_lock keeps the close frame from landing in the middle of another message's write.
rt::Task<Result<void, VeskError>> close_over(std::shared_ptr<WsConnection> c) {
  auto guard = co_await c->write_lock.lock();
  ErrorCode ec = co_await on_strand(c->strand(), c->send_close());
  if (ec) co_return unexpected(VeskError::transport("Failed to close: " + ec.message()));
  co_return done();
}

}  // namespace detail

rt::Task<Result<void, VeskError>> VeskWebSocketTransport::close() const {
  return detail::close_over(connection_);
}

// The number of requests still waiting for a reply; the tests expect it to be zero after every
// case.
std::size_t VeskWebSocketTransport::waiting() const { return pending_->size(); }

bool VeskWebSocketTransport::reader_ended() const { return pending_->closed(); }

std::string url_with_token(std::string_view url, const std::optional<std::string>& token) {
  if (!token) return std::string(url);
  std::size_t hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string out(base);
  out += base.find('?') == std::string_view::npos ? "?token=" : "&token=";
  // Hex digits are upper case, and each byte, including each byte of a multibyte UTF-8 character,
  // gets its own %XX.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : *token) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: byte 0x2F ('/') gives %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += fragment;
  return out;
}

}  // namespace ovrin::vesk
