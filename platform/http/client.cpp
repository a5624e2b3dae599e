#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/mask_url.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::http {
namespace {

namespace asio = rt::asio;
using rt::Strand;

constexpr std::string_view kLogTarget = "ovrin_http";

// Body bytes read in one socket event are handed to the reader as one chunk, up to this size
// (four of libcurl's largest writes), so a burst of small chunks costs one hand-off, not one
// each.
constexpr std::size_t kMaxBodyChunk = 4 * CURL_MAX_WRITE_SIZE;

Error internal_error(std::string detail) { return Error{ErrorKind::internal, std::move(detail)}; }

Error cancelled_error() { return Error{ErrorKind::cancelled, "the request was cancelled"}; }

Error too_large_error(std::size_t cap) {
  return Error{ErrorKind::body_too_large, "more than " + std::to_string(cap) + " bytes"};
}

ErrorKind kind_of(CURLcode code) {
  // CURLcode is libcurl's enum, so a default is right here (and a switch over int keeps
  // -Wswitch-enum quiet about the codes we do not list).
  switch (static_cast<int>(code)) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_READ_ERROR:
      return ErrorKind::transfer;
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: an HTTP/0.9 reply
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::protocol;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::internal;
  }
}

std::string trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string utf8(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::decode_utf8_lossy(bytes);
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

long as_curl_ms(std::chrono::milliseconds ms) {
  return ms.count() <= 0 ? 0L : static_cast<long>(std::min<std::int64_t>(ms.count(), LONG_MAX));
}

}  // namespace

struct Transfer;

// The shared state of a client. Everything that touches libcurl runs on `strand`, except the
// set-up of an easy handle before it is handed to the strand.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Socket {
    explicit Socket(const Strand& s) : desc(s) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int want = 0;  // CURL_POLL_IN / OUT bits
    bool reading = false;
    bool writing = false;
    // Once waited for writing, the reactor watches it for that for good (each send then wakes
    // it), so such a socket leaves the reactor between transfers.
    bool waited_write = false;
    std::atomic<bool> released{false};
  };

  explicit Impl(ClientOptions o);
  ~Impl();

  // Strand only.
  void add(std::shared_ptr<Transfer> t);
  void cancel(Transfer* t, Error why);
  void resume(Transfer* t);
  void socket_action(curl_socket_t fd, int events);
  void run_zero_timeouts();
  void drain_messages();
  void wait_timer(rt::TimePoint at);
  void timer_expired();
  // timer_expired() through the strand's queue, once the current handler has returned.
  void defer_timer_expired();
  void finish(Transfer* t, std::optional<Error> error);
  void arm_idle(rt::TimePoint at);
  void idle_check();
  void arm(const std::shared_ptr<Socket>& s);
  void forget_socket(curl_socket_t fd);

  // From the write callback, on the strand: keeps a body chunk for the reader, or pauses.
  std::size_t deliver(Transfer& t, std::string_view bytes);
  // Hands the staged bytes of every transfer to its reader; after each libcurl call that may
  // have written body bytes.
  void flush_staged();
  void hand_over(Transfer& t);
  void end_body(Transfer& t, std::optional<Error> error);
  void start_pump(Transfer& t);

  // Any thread.
  void post_cancel(std::shared_ptr<Transfer> t, Error why);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static int on_close_socket(void* clientp, curl_socket_t fd);
  static int on_socket_opened(void* clientp, curl_socket_t fd, curlsocktype purpose);

  ClientOptions options;
  Strand strand;
  asio::steady_timer timer;
  // One timer for the idle deadlines of all transfers, set for the earliest; moved only when a
  // transfer needs it earlier, so a transfer that ends cancels nothing.
  asio::steady_timer idle_timer;
  std::optional<rt::TimePoint> idle_due;
  // When libcurl wants its timeout call; the timer may be set earlier (it then waits again).
  std::optional<rt::TimePoint> timer_due;
  bool timer_waiting = false;
  // Inside curl_multi_socket_action or curl_multi_add_handle: a zero timeout libcurl asks for
  // there is run right after the call, on this thread, rather than through the scheduler.
  int multi_calls = 0;
  bool zero_timeout_asked = false;
  bool running_zero_timeouts = false;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  // Connection sockets, which libcurl closes through on_close_socket: between transfers they
  // stay in the reactor rather than leave it and come back for the next request.
  std::unordered_set<curl_socket_t> connection_fds;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running;
  std::vector<std::shared_ptr<Transfer>> staged_transfers;  // holding bytes not handed over
  std::atomic<std::size_t> active{0};
};

// One request from set-up to its end. Owned by the client's running map while libcurl has it;
// the caller's side holds it to cancel it.
struct Transfer : std::enable_shared_from_this<Transfer> {
  ~Transfer() { release_curl(); }

  void release_curl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  std::shared_ptr<Client::Impl> client;  // keeps the client (and its connections) alive
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string shown_url;  // masked
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  rt::Clock::time_point started = rt::Clock::now();
  std::atomic<bool> finished{false};

  ResponseHead head;
  bool head_done = false;
  bool streaming = false;
  std::string body;  // execute
  std::optional<rt::oneshot::Sender<Result<Response, Error>>> done;           // execute
  std::optional<rt::oneshot::Sender<Result<ResponseHead, Error>>> head_sent;  // stream
  std::optional<rt::mpsc::Sender<BodyItem>> body_tx;                          // stream
  // Strand only: body bytes of the current socket event not yet handed to the reader, and
  // whether this transfer is on the client's staged list.
  std::string staged;
  bool listed = false;
  bool reader_gone = false;
  // The idle deadline (zero: none); strand only: the last time bytes moved either way, and the
  // upload count that tells a request body still going out.
  std::chrono::milliseconds idle_limit{0};
  rt::TimePoint last_activity;
  curl_off_t uploaded = 0;
  // Body bytes seen against ClientOptions::max_body_bytes; a 3xx head that is being followed.
  std::size_t body_bytes = 0;
  bool too_large = false;
  bool redirecting = false;

  // The reader is slower than the network: chunks wait here for the pump task, and libcurl
  // is paused once one is waiting.
  std::mutex mu;
  std::deque<BodyItem> backlog;
  bool pump_running = false;
  bool paused = false;
};

namespace {

// The redirects libcurl follows: these codes with a Location.
bool is_followed(const ResponseHead& head) {
  switch (head.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return head.header("Location").has_value();
    default:
      return false;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t.last_activity = rt::Clock::now();
  if (t.head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx one, say) replaces what came before.
    t.head.headers.clear();
    t.head.status = 0;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return len;
    std::uint16_t status = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return len;
      status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
    }
    t.head.status = status;
    return len;
  }
  if (line.empty()) {
    t.redirecting = t.client->options.max_redirects > 0 && is_followed(t.head);
    if (t.redirecting) return len;  // libcurl goes on to the target
    if (t.head.status >= 200 || t.head.status < 100) {
      t.head_done = true;
      if (t.head_sent) {
        (void)t.head_sent->send(t.head);
        t.head_sent.reset();
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
    // An obsolete folded continuation line.
    Header& last = t.head.headers.back();
    last.value = trim(last.value + " " + utf8(line));
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.head.headers.push_back(Header{utf8(line.substr(0, colon)), trim(utf8(line.substr(colon + 1)))});
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t.last_activity = rt::Clock::now();
  const std::size_t cap = t.client->options.max_body_bytes;
  if (cap > 0 && len > cap - t.body_bytes) {
    // A write refused inside curl_easy_pause (a resumed transfer) leaves no message for the
    // multi handle to report, so the transfer is ended from here as well.
    t.too_large = true;
    t.client->post_cancel(t.shared_from_this(), too_large_error(cap));
    return 0;
  }
  if (!t.streaming) {
    t.body.append(data, len);
    t.body_bytes += len;
    return len;
  }
  if (len == 0) return 0;
  const std::size_t taken = t.client->deliver(t, std::string_view(data, len));
  // A paused write comes again with the same bytes.
  if (taken == len) t.body_bytes += len;
  return taken;
}

// Only with an idle deadline: a request body still going out is activity too.
int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(userp);
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_activity = rt::Clock::now();
  }
  return 0;
}

Error idle_error(std::chrono::milliseconds limit) {
  return Error{ErrorKind::idle, "no data for " + deadline_seconds(limit) + " s"};
}

// Moves waiting chunks into the body channel, waiting for room, then lets libcurl go on.
rt::Task<void> pump(std::shared_ptr<Transfer> t, rt::mpsc::Sender<BodyItem> tx) {
  for (;;) {
    std::optional<BodyItem> item;
    bool resume = false;
    {
      std::lock_guard lk(t->mu);
      if (t->backlog.empty()) {
        t->pump_running = false;
        resume = std::exchange(t->paused, false);
      } else {
        item.emplace(std::move(t->backlog.front()));
        t->backlog.pop_front();
      }
    }
    if (!item) {
      if (resume) {
        Client::Impl* client = t->client.get();
        asio::defer(client->strand, [t] { t->client->resume(t.get()); });
      }
      co_return;
    }
    auto sent = co_await tx.send(std::move(*item));
    if (!sent) {
      {
        std::lock_guard lk(t->mu);
        t->backlog.clear();
        t->pump_running = false;
        t->paused = false;
      }
      t->client->post_cancel(t, Error{ErrorKind::cancelled, "the body stream was dropped"});
      co_return;
    }
  }
}

rt::Task<void> watch_token(rt::CancellationToken token, std::weak_ptr<Transfer> weak) {
  // Usually aborted when the transfer ends, which must cost no exception.
  if (!co_await token.fired()) co_return;
  if (auto t = weak.lock()) t->client->post_cancel(t, cancelled_error());
}

}  // namespace

Client::Impl::Impl(ClientOptions o)
    : options(std::move(o)),
      strand(rt::Runtime::get().make_strand()),
      timer(strand),
      idle_timer(strand),
      multi(curl_multi_init()) {
  if (multi == nullptr) return;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

Client::Impl::~Impl() {
  // No transfer is left (each one holds the client), so only pooled connections remain;
  // libcurl closes them through on_close_socket, which lets go of their descriptors first.
  if (multi != nullptr) curl_multi_cleanup(multi);
  for (auto& [fd, s] : sockets) {
    s->released = true;
    s->desc.release();
  }
  sockets.clear();
}

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (timeout_ms < 0) {
    self->timer_due.reset();  // a wait under way finds nothing due and ends
    return 0;
  }
  const rt::TimePoint due = rt::Clock::now() + std::chrono::milliseconds(timeout_ms);
  self->timer_due = due;
  if (timeout_ms == 0) {
    if (self->multi_calls > 0) {
      self->zero_timeout_asked = true;  // the caller runs it once libcurl has returned
      return 0;
    }
    // Right after this libcurl call: on this thread, without touching the timer.
    self->defer_timer_expired();
    return 0;
  }
  // libcurl moves its deadline on nearly every call. A wait that ends no later is kept (it
  // waits again for the rest) rather than cancelled and re-armed each time.
  if (self->timer_waiting && self->timer.expiry() <= due) return 0;
  self->wait_timer(due);
  return 0;
}

void Client::Impl::wait_timer(rt::TimePoint at) {
  timer_waiting = true;
  timer.expires_at(at);  // a wait under way ends with operation_aborted
  timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto client = weak.lock();
    if (!client) return;
    client->timer_waiting = false;
    client->timer_expired();
  });
}

void Client::Impl::timer_expired() {
  if (!timer_due) return;
  if (rt::Clock::now() < *timer_due) {
    if (!timer_waiting || timer.expiry() > *timer_due) wait_timer(*timer_due);
    return;
  }
  timer_due.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto kept = self->sockets.find(fd);
    if (kept != self->sockets.end() && !kept->second->waited_write &&
        self->connection_fds.contains(fd)) {
      kept->second->want = 0;  // a wait under way may still end; it asks libcurl nothing new
      return 0;
    }
    self->forget_socket(fd);
    return 0;
  }
  std::shared_ptr<Socket>& s = self->sockets[fd];
  if (!s) {
    auto fresh = std::make_shared<Socket>(self->strand);
    boost::system::error_code ec;
    fresh->desc.assign(fd, ec);
    if (ec) {
      self->sockets.erase(fd);
      OVRIN_DEBUG(kLogTarget, "cannot watch socket {}: {}", fd, ec.message());
      return -1;
    }
    fresh->fd = fd;
    s = std::move(fresh);
  }
  s->want = what;
  self->arm(s);
  return 0;
}

int Client::Impl::on_close_socket(void* clientp, curl_socket_t fd) {
  // Out of the reactor before the number can be reused by another socket.
  auto* self = static_cast<Impl*>(clientp);
  self->connection_fds.erase(fd);
  self->forget_socket(fd);
  return ::close(fd);
}

int Client::Impl::on_socket_opened(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Impl*>(clientp)->connection_fds.insert(fd);
  return CURL_SOCKOPT_OK;
}

void Client::Impl::forget_socket(curl_socket_t fd) {
  auto it = sockets.find(fd);
  if (it == sockets.end()) return;
  std::shared_ptr<Socket> s = std::move(it->second);
  sockets.erase(it);
  s->released = true;
  s->desc.release();  // cancels its waits; libcurl still owns the descriptor
}

void Client::Impl::arm(const std::shared_ptr<Socket>& s) {
  if (s->released) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  if ((s->want & CURL_POLL_IN) != 0 && !s->reading) {
    s->reading = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                       [weak, s](boost::system::error_code ec) {
                         s->reading = false;
                         if (s->released || ec == asio::error::operation_aborted) return;
                         auto client = weak.lock();
                         if (!client) return;
                         client->socket_action(s->fd,
                                               CURL_CSELECT_IN | (ec ? CURL_CSELECT_ERR : 0));
                         client->arm(s);
                       });
  }
  if ((s->want & CURL_POLL_OUT) != 0 && !s->writing) {
    s->writing = true;
    s->waited_write = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                       [weak, s](boost::system::error_code ec) {
                         s->writing = false;
                         if (s->released || ec == asio::error::operation_aborted) return;
                         auto client = weak.lock();
                         if (!client) return;
                         client->socket_action(s->fd,
                                               CURL_CSELECT_OUT | (ec ? CURL_CSELECT_ERR : 0));
                         client->arm(s);
                       });
  }
}

void Client::Impl::socket_action(curl_socket_t fd, int events) {
  int still_running = 0;
  ++multi_calls;
  curl_multi_socket_action(multi, fd, events, &still_running);
  --multi_calls;
  flush_staged();
  drain_messages();
  run_zero_timeouts();
}

// The timeout call libcurl asked for at once during a call of ours, made once that call has
// returned (a nested call leaves it to the outer one). A body that keeps coming makes libcurl
// ask again after every read: that next round goes through the strand's queue, so that what
// waits there (a cancel, another transfer) is not held up until the body ends.
void Client::Impl::run_zero_timeouts() {
  if (running_zero_timeouts) return;
  running_zero_timeouts = true;
  if (std::exchange(zero_timeout_asked, false)) timer_expired();
  running_zero_timeouts = false;
  if (std::exchange(zero_timeout_asked, false)) defer_timer_expired();
}

void Client::Impl::defer_timer_expired() {
  asio::defer(strand, [weak = weak_from_this()] {
    if (auto client = weak.lock()) client->timer_expired();
  });
}

void Client::Impl::drain_messages() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    const CURLcode code = m->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    if (t == nullptr) continue;
    if (code == CURLE_OK) {
      finish(t, std::nullopt);
    } else {
      std::string detail = trim(t->error_buffer);
      if (detail.empty()) detail = curl_easy_strerror(code);
      Error error{kind_of(code), std::move(detail)};
      if (t->too_large) {
        error = too_large_error(options.max_body_bytes);
      } else if (code == CURLE_TOO_MANY_REDIRECTS ||
                 (code == CURLE_UNSUPPORTED_PROTOCOL && t->redirecting)) {
        error.kind = ErrorKind::redirect;
      }
      finish(t, std::move(error));
    }
  }
}

void Client::Impl::add(std::shared_ptr<Transfer> t) {
  Transfer* key = t.get();
  running.emplace(key, std::move(t));
  ++multi_calls;
  const CURLMcode rc = curl_multi_add_handle(multi, key->easy);
  --multi_calls;
  if (rc != CURLM_OK) {
    finish(key, internal_error(curl_multi_strerror(rc)));
    return;
  }
  if (key->idle_limit.count() > 0) {
    key->last_activity = rt::Clock::now();
    arm_idle(key->last_activity + key->idle_limit);
  }
  run_zero_timeouts();  // libcurl starts the transfer from its timeout call
}

void Client::Impl::arm_idle(rt::TimePoint at) {
  if (idle_due && *idle_due <= at) return;
  idle_due = at;
  idle_timer.expires_at(at);  // a wait under way ends with operation_aborted
  idle_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto client = weak.lock()) client->idle_check();
  });
}

void Client::Impl::idle_check() {
  idle_due.reset();
  const rt::TimePoint now = rt::Clock::now();
  std::vector<Transfer*> silent;
  std::optional<rt::TimePoint> next;
  for (auto& [key, t] : running) {
    if (t->idle_limit.count() <= 0) continue;
    {
      std::lock_guard lk(t->mu);
      if (t->paused) t->last_activity = now;  // waiting for our reader, not for the peer
    }
    const rt::TimePoint due = t->last_activity + t->idle_limit;
    if (now >= due) {
      silent.push_back(key);
    } else if (!next || due < *next) {
      next = due;
    }
  }
  for (Transfer* t : silent) finish(t, idle_error(t->idle_limit));
  if (next) arm_idle(*next);
}

void Client::Impl::cancel(Transfer* t, Error why) {
  if (running.contains(t)) finish(t, std::move(why));
}

void Client::Impl::post_cancel(std::shared_ptr<Transfer> t, Error why) {
  if (t->finished) return;
  // Deferred, not run here: this may be inside a libcurl callback.
  asio::defer(strand, [t = std::move(t), why = std::move(why)]() mutable {
    t->client->cancel(t.get(), std::move(why));
  });
}

void Client::Impl::resume(Transfer* t) {
  if (!running.contains(t)) return;
  t->last_activity = rt::Clock::now();
  curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may write the bytes held back at once
  flush_staged();
  drain_messages();
}

void Client::Impl::finish(Transfer* key, std::optional<Error> error) {
  auto node = running.extract(key);
  if (node.empty()) return;
  std::shared_ptr<Transfer> t = std::move(node.mapped());
  curl_multi_remove_handle(multi, t->easy);
  t->finished = true;
  active.fetch_sub(1);

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - t->started);
  if (error) {
    OVRIN_DEBUG(kLogTarget, "{} {} failed after {} ms: {}", t->method, t->shown_url, ms.count(),
                error->message());
  } else {
    OVRIN_DEBUG(kLogTarget, "{} {} -> {} in {} ms", t->method, t->shown_url, t->head.status,
                ms.count());
  }
  if (!error && !t->head_done) error = Error{ErrorKind::protocol, "no response head"};

  if (t->done) {
    if (error) {
      (void)t->done->send(unexpected(std::move(*error)));
    } else {
      Response r;
      static_cast<ResponseHead&>(r) = std::move(t->head);
      r.body = std::move(t->body);
      (void)t->done->send(std::move(r));
    }
    t->done.reset();
  }
  if (t->head_sent) {
    // The transfer ended before its head: the error is the stream's result.
    (void)t->head_sent->send(unexpected(error ? std::move(*error) : cancelled_error()));
    t->head_sent.reset();
  } else if (t->body_tx) {
    hand_over(*t);  // bytes before the end
    end_body(*t, std::move(error));
  }
  t->release_curl();
}

std::size_t Client::Impl::deliver(Transfer& t, std::string_view bytes) {
  if (t.reader_gone) return 0;  // libcurl ends the transfer
  {
    std::lock_guard lk(t.mu);
    // libcurl 7.88 drops decoded bytes held back by a pause, so a decoded body is never
    // paused: its backlog is bounded by max_body_bytes instead.
    if (t.pump_running && !t.backlog.empty() && !options.decode_content) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (!t.staged.empty() && t.staged.size() + bytes.size() > kMaxBodyChunk) hand_over(t);
  if (!t.listed) {
    t.listed = true;
    staged_transfers.push_back(t.shared_from_this());
  }
  t.staged.append(bytes);
  return bytes.size();
}

void Client::Impl::flush_staged() {
  if (staged_transfers.empty()) return;
  std::vector<std::shared_ptr<Transfer>> list = std::move(staged_transfers);
  staged_transfers.clear();
  for (auto& t : list) {
    t->listed = false;
    hand_over(*t);
  }
}

void Client::Impl::hand_over(Transfer& t) {
  if (t.staged.empty() || !t.body_tx) return;
  BodyItem item(std::move(t.staged));
  t.staged.clear();
  bool start = false;
  {
    std::lock_guard lk(t.mu);
    if (t.pump_running) {
      t.backlog.emplace_back(std::move(item));
      return;
    }
    // A reader that fell behind finds the bytes joined to the chunk it has not taken yet.
    auto join = [](BodyItem& last, BodyItem& next) {
      if (!last || !next || last->size() + next->size() > kMaxBodyChunk) return false;
      last->append(*next);
      return true;
    };
    auto sent = t.body_tx->try_send_merging(item, join);
    if (sent) return;
    switch (sent.error()) {
      case rt::TrySendError::closed:
        t.reader_gone = true;  // a later write ends the transfer, if the cancel is not first
        break;
      case rt::TrySendError::full:
        t.backlog.emplace_back(std::move(item));
        t.pump_running = true;
        start = true;
        break;
    }
  }
  if (start) start_pump(t);
  if (t.reader_gone) {
    // Posted: this may run inside a libcurl callback.
    post_cancel(t.shared_from_this(), Error{ErrorKind::cancelled, "the body stream was dropped"});
  }
}

void Client::Impl::end_body(Transfer& t, std::optional<Error> error) {
  bool start = false;
  if (error) {
    std::lock_guard lk(t.mu);
    if (t.pump_running) {
      t.backlog.emplace_back(unexpected(std::move(*error)));
    } else {
      auto sent = t.body_tx->try_send(BodyItem(unexpected(*error)));
      if (!sent && sent.error() == rt::TrySendError::full) {
        t.backlog.emplace_back(unexpected(std::move(*error)));
        t.pump_running = true;
        start = true;
      }
    }
  }
  if (start) start_pump(t);
  t.body_tx.reset();  // the pump's copy, if any, keeps the channel open until it is done
}

// Without t.mu held: spawn may run the start of the pump on this thread at once.
void Client::Impl::start_pump(Transfer& t) {
  rt::spawn(pump(t.shared_from_this(), *t.body_tx));
}

namespace {

// Cancels the transfer when the caller's side lets go of it before it ended.
class TransferGuard {
 public:
  explicit TransferGuard(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  TransferGuard(TransferGuard&&) noexcept = default;
  TransferGuard& operator=(TransferGuard&&) = delete;
  ~TransferGuard() {
    if (t_) t_->client->post_cancel(t_, cancelled_error());
  }

 private:
  std::shared_ptr<Transfer> t_;
};

Result<std::shared_ptr<Transfer>, Error> prepare(const std::shared_ptr<Client::Impl>& client,
                                                 Request request, bool streaming) {
  OVRIN_TRY(validate_request(request));
  const ClientOptions& o = client->options;

  auto t = std::make_shared<Transfer>();
  t->client = client;
  t->streaming = streaming;
  t->method = request.method;
  t->shown_url = mask_url(request.url);
  t->request_body = std::move(request.body);
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return unexpected(internal_error("cannot create a transfer"));
  CURL* e = t->easy;

  for (const Header& h : request.headers) {
    std::string line = h.name;
    line += h.value.empty() ? ";" : ": ";  // "Name;" is how libcurl sends an empty value
    line += h.value;
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return unexpected(internal_error("out of memory"));
    t->header_list = next;
  }
  // Neither "Expect: 100-continue" for large bodies nor a form content type of libcurl's own.
  for (const char* suppressed : {"Expect:", "Content-Type:"}) {
    const std::string_view name(suppressed, std::char_traits<char>::length(suppressed) - 1);
    if (has_header(request.headers, name)) continue;
    curl_slist* next = curl_slist_append(t->header_list, suppressed);
    if (next == nullptr) return unexpected(internal_error("out of memory"));
    t->header_list = next;
  }

  const std::string& proxy = o.proxy ? o.proxy->for_url(request.url) : std::string();
  const auto connect_timeout = request.connect_timeout.value_or(o.connect_timeout);
  const auto timeout = request.timeout.value_or(o.timeout);
  t->idle_limit = std::max(request.idle_timeout.value_or(o.idle_timeout),
                           std::chrono::milliseconds(0));

  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, t.get()));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!o.ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str()));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(connect_timeout)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, as_curl_ms(timeout)));
  // An empty proxy also keeps libcurl from reading the environment's proxy variables.
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
  if (o.proxy && !o.proxy->no_proxy.empty()) {
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, o.proxy->no_proxy.c_str()));
  }
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                       static_cast<long>(o.allow_http2 ? CURL_HTTP_VERSION_2TLS
                                                       : CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
  if (t->idle_limit.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get()));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  }
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close_socket));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, client.get()));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Client::Impl::on_socket_opened));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, client.get()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list));
  if (o.max_redirects > 0) {
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  }
  if (o.decode_content) set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br"));
  if (!o.user_agent.empty() && !has_header(request.headers, "User-Agent")) {
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str()));
  }

  const std::string& m = request.method;
  const bool sends_body =
      !t->request_body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && !sends_body) {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (m == "HEAD" && !sends_body) {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else {
    if (m != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
    if (sends_body) {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(t->request_body.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data()));
    }
  }
  if (!ok) return unexpected(internal_error("cannot set up the transfer"));
  return t;
}

void start(const std::shared_ptr<Client::Impl>& client, std::shared_ptr<Transfer> t) {
  client->active.fetch_add(1);
  OVRIN_DEBUG(kLogTarget, "{} {}", t->method, t->shown_url);
  // Dispatched: from a task, with the client's strand free, the transfer goes to libcurl (and
  // its request out) right here, before the caller waits for the reply; with the strand busy it
  // queues there.
  asio::dispatch(client->strand,
                 [client, t = std::move(t)]() mutable { client->add(std::move(t)); });
}

rt::Task<Result<Response, Error>> run_execute(std::shared_ptr<Client::Impl> client, Request request,
                                              rt::CancellationToken token) {
  if (token.is_cancelled()) co_return unexpected(cancelled_error());
  auto prepared = prepare(client, std::move(request), false);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  auto [tx, rx] = rt::oneshot::channel<Result<Response, Error>>();
  t->done.emplace(std::move(tx));
  TransferGuard guard(t);
  start(client, std::move(t));
  auto r = co_await rx.recv(std::move(token));
  if (!r) co_return unexpected(cancelled_error());
  co_return std::move(*r);
}

rt::Task<Result<StreamResponse, Error>> run_stream(std::shared_ptr<Client::Impl> client,
                                                   Request request, rt::CancellationToken token) {
  if (token.is_cancelled()) co_return unexpected(cancelled_error());
  auto prepared = prepare(client, std::move(request), true);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  auto [head_tx, head_rx] = rt::oneshot::channel<Result<ResponseHead, Error>>();
  auto [body_tx, body_rx] = rt::mpsc::channel<BodyItem>(client->options.stream_buffer_chunks);
  t->head_sent.emplace(std::move(head_tx));
  t->body_tx.emplace(std::move(body_tx));
  std::weak_ptr<Transfer> weak = t;
  auto guard = std::make_shared<TransferGuard>(t);
  start(client, std::move(t));

  auto head = co_await head_rx.recv(token);
  if (!head) co_return unexpected(cancelled_error());
  if (!*head) co_return unexpected(std::move(*head).error());

  auto watcher =
      std::make_shared<rt::JoinHandle<void>>(rt::spawn(watch_token(std::move(token), weak)));
  auto on_close = [guard = std::move(guard), watcher = std::move(watcher)]() mutable {
    watcher->abort();
    guard.reset();
  };
  StreamResponse out{std::move(**head), BodyStream(std::move(body_rx), std::move(on_close))};
  co_return out;
}

}  // namespace

Result<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return unexpected(internal_error(curl_easy_strerror(init)));
  if (options.proxy) {
    OVRIN_TRY(validate_proxy_url(options.proxy->http));
    OVRIN_TRY(validate_proxy_url(options.proxy->https));
  }
  auto impl = std::make_shared<Impl>(std::move(options));
  if (impl->multi == nullptr) return unexpected(internal_error("cannot create the transfer set"));
  return std::make_shared<Client>(std::move(impl));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

rt::Task<Result<Response, Error>> Client::execute(Request request, rt::CancellationToken token) {
  return run_execute(impl_, std::move(request), std::move(token));
}

rt::Task<Result<StreamResponse, Error>> Client::stream(Request request,
                                                       rt::CancellationToken token) {
  return run_stream(impl_, std::move(request), std::move(token));
}

std::size_t Client::active_transfers() const { return impl_->active.load(); }

}  // namespace ovrin::http
