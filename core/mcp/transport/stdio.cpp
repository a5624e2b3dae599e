#include "core/mcp/transport/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/mcp/transport/framing.hpp"
#include "platform/log/log.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

constexpr std::size_t kReadBuffer = 8192;
// How much of one stderr line goes into a debug record.
constexpr std::size_t kStderrLine = 4096;

using Reply = Result<JsonRpcResponse, GeneralError>;

// What the transport and its tasks share. The pending table is held only for a map operation.
struct Shared {
  std::atomic<bool> connected{true};
  std::mutex mu;
  bool ended = false;
  uint64_t next_slot = 0;
  struct Waiter {
    uint64_t slot = 0;
    rt::TimePoint deadline{};
    std::unique_ptr<rt::oneshot::Sender<Reply>> tx;
  };
  std::map<uint64_t, Waiter> pending;

  // The reader or writer is gone: no reply can come any more. Dropping the slots wakes every
  // waiting request.
  void end() {
    connected.store(false);
    std::map<uint64_t, Waiter> dropped;
    {
      std::lock_guard lock(mu);
      ended = true;
      dropped.swap(pending);
    }
  }

  void forget(uint64_t id, uint64_t slot) {
    decltype(pending)::node_type dropped;
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it != pending.end() && it->second.slot == slot) dropped = pending.extract(it);
  }

  void deliver(uint64_t id, Reply reply) {
    decltype(pending)::node_type waiter;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // late, or never asked for
      waiter = pending.extract(it);
    }
    // The reader goes back to its stream next, so the request goes on on this thread.
    (void)waiter.mapped().tx->send(std::move(reply));
  }

  // Fails the requests whose time is up; the earliest deadline still waiting, if any.
  std::optional<rt::TimePoint> expire(rt::TimePoint now, const std::string& why) {
    std::vector<std::unique_ptr<rt::oneshot::Sender<Reply>>> late;
    std::optional<rt::TimePoint> next;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.deadline <= now) {
          late.push_back(std::move(it->second.tx));
          it = pending.erase(it);
          continue;
        }
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
    }
    for (auto& tx : late) (void)tx->send(unexpected(GeneralError(why)));
    return next;
  }
};

// One timer for all requests instead of one per request: every request waits the same time,
// so a later request never has an earlier deadline and the timer is never set again for it.
rt::Task<void> expire_requests(std::shared_ptr<Shared> shared, std::chrono::seconds limit) {
  const std::string why = "MCP request timed out after " + std::to_string(limit.count()) + "s";
  while (true) {
    const rt::TimePoint now = rt::Clock::now();
    std::optional<rt::TimePoint> next = shared->expire(now, why);
    co_await rt::sleep_until(next.value_or(now + limit));
  }
}

bool secret_flag(std::string_view flag) {
  if (flag.empty() || flag.front() != '-') return false;
  std::string lower;
  for (char c : flag) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view word : {"key", "token", "secret", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The child's input. Lines are written whole and in the order they were queued. The request
// or notification that queues a line into an idle writer writes what the pipe takes at once, so
// the usual line meets no hand-off; what the pipe does not take goes on in the drain task.
// Nobody but that task waits for the pipe, and queueing never does: a server that stops
// reading holds a request no longer than its time limit.
class Writer {
 public:
  Writer(std::shared_ptr<Shared> shared, std::unique_ptr<proc::WriteStream> input,
         rt::mpsc::Sender<std::string> handoff)
      : shared_(std::move(shared)), input_(std::move(input)), handoff_(std::move(handoff)) {}

  // False when the input failed or stopped: the line is never written.
  bool queue(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      lines_.push_back(std::move(line));
      if (writing_) return true;
      writing_ = true;
    }
    return write_ready();
  }

  // Nothing more is written (the transport is closing): the queue is dropped, and a drain that
  // then fails does so quietly.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    lines_.clear();
  }

  // The drain task: takes over a line the pipe did not take whole, writes it and the lines
  // queued behind it, waiting for the pipe as it must, until the queue is empty.
  static rt::Task<void> drain(std::shared_ptr<Writer> self, rt::mpsc::Receiver<std::string> handoff) {
    while (true) {
      auto rest = co_await handoff.recv();
      if (!rest) co_return;
      std::optional<std::string> line = std::move(*rest);
      while (line) {
        auto written = co_await self->input_->write_all(std::move(*line));
        if (!written) {
          self->fail(written.error());
          co_return;
        }
        line = self->next_line();
      }
    }
  }

 private:
  // The next line to write, or none: then the writer is idle again. The writer's only.
  std::optional<std::string> next_line() {
    std::lock_guard lock(mu_);
    if (stopped_ || lines_.empty()) {
      writing_ = false;
      return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Writes queued lines while the pipe takes them without waiting, then hands the rest to the
  // drain (at most one hand-off is ever outstanding: the writer is one at a time). False when a
  // write failed.
  bool write_ready() {
    while (std::optional<std::string> line = next_line()) {
      auto written = input_->try_write(*line);
      if (!written) {
        fail(written.error());
        return false;
      }
      if (*written < line->size()) {
        line->erase(0, *written);
        if (auto sent = handoff_.try_send(std::move(*line)); !sent) {
          fail(IoError::from_code(EPIPE));
          return false;
        }
        return true;
      }
    }
    return true;
  }

  // The input is gone for good: no reply can come to what the server was sent.
  void fail(const IoError& error) {
    bool quiet = false;
    {
      std::lock_guard lock(mu_);
      quiet = std::exchange(stopped_, true);
      writing_ = false;
      lines_.clear();
    }
    if (!quiet) {
      OVRIN_LOG(log::Level::Error, kStdioLogTarget)
          .message("Failed to write to MCP stdin: {}", to_string(error));
    }
    shared_->end();
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<proc::WriteStream> input_;  // used by the writer only
  rt::mpsc::Sender<std::string> handoff_;
  std::mutex mu_;
  std::deque<std::string> lines_;  // queued, not yet begun; guarded by mu_
  bool writing_ = false;           // a writer holds the input; guarded by mu_
  bool stopped_ = false;           // guarded by mu_
};

void handle_line(LineSplitter::Line line, Shared& shared,
                 const rt::mpsc::Sender<McpNotification>& notifications) {
  if (line.oversized) {
    OVRIN_LOG(log::Level::Warn, kStdioLogTarget)
        .message("Unknown MCP message: {}", text::decode_utf8_lossy(line.bytes) + "...");
    return;
  }
  StdioMessage m = classify_stdio_line(line.bytes);
  if (auto* reply = std::get_if<StdioReply>(&m)) {
    const uint64_t id = *reply->response.id;
    shared.deliver(id, std::move(reply->response));
  } else if (auto* unreadable = std::get_if<StdioUnreadableReply>(&m)) {
    OVRIN_LOG(log::Level::Warn, kStdioLogTarget).message("Unknown MCP message: {}", unreadable->text);
    shared.deliver(unreadable->id, unexpected(std::move(unreadable->error)));
  } else if (auto* n = std::get_if<StdioNotification>(&m)) {
    // A full queue drops the newest: the reader never waits, so replies keep flowing.
    if (auto sent = notifications.try_send(std::move(n->notification)); !sent) {
      OVRIN_LOG(log::Level::Debug, kStdioLogTarget).message("MCP notification dropped");
    }
  } else if (auto* unknown = std::get_if<StdioUnknown>(&m)) {
    OVRIN_LOG(log::Level::Warn, kStdioLogTarget).message("Unknown MCP message: {}", unknown->text);
  }
}

// What a stdout reader does with its bytes, whichever way it reads them: lines to their
// requests or the notification queue, the end of the stream, a failed read. Either end leaves
// the server disconnected.
class StdoutLines {
 public:
  StdoutLines(std::shared_ptr<Shared> shared, rt::mpsc::Sender<McpNotification> notifications)
      : shared_(std::move(shared)), notifications_(std::move(notifications)) {}
  ~StdoutLines() { shared_->end(); }

  std::span<char> buffer() { return {buf_.data(), buf_.size()}; }
  void feed(std::size_t n) {
    lines_.clear();
    splitter_.feed(std::string_view(buf_.data(), n), lines_);
    for (LineSplitter::Line& line : lines_) handle_line(std::move(line), *shared_, notifications_);
  }
  void closed() {
    if (auto last = splitter_.finish()) handle_line(std::move(*last), *shared_, notifications_);
    OVRIN_LOG(log::Level::Debug, kStdioLogTarget).message("MCP stdout closed");
  }
  static void failed(const IoError& error) {
    OVRIN_LOG(log::Level::Error, kStdioLogTarget)
        .message("Failed to read MCP stdout: {}", to_string(error));
  }

 private:
  std::shared_ptr<Shared> shared_;
  rt::mpsc::Sender<McpNotification> notifications_;
  LineSplitter splitter_;
  std::vector<LineSplitter::Line> lines_;
  std::vector<char> buf_ = std::vector<char>(kReadBuffer);
};

rt::Task<void> read_loop(std::unique_ptr<proc::ReadStream> output, std::shared_ptr<Shared> shared,
                         rt::mpsc::Sender<McpNotification> notifications) {
  StdoutLines out(std::move(shared), std::move(notifications));
  while (true) {
    auto n = co_await output->read_some(out.buffer());
    if (!n) {
      StdoutLines::failed(n.error());
      break;
    }
    if (*n == 0) {
      out.closed();
      break;
    }
    out.feed(*n);
  }
}

// Stops a reader thread: written once when the transport goes.
struct StopSignal {
  proc::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void raise() const {
    const uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
  }
};

// How long the reader thread leaves the output to the callers after one of them read it: calls
// in a row then find it free, and a reply wakes its caller alone. Nobody waits meanwhile (a
// waiting request calls the reader at once), so only what the server sends unasked waits.
constexpr auto kLentFor = std::chrono::milliseconds(20);
// How long a caller reading for its reply blocks before its own event loop runs again (an
// interrupt, a failed deadline).
constexpr int kLeadCheckMs = 20;
// How long a caller waits for the reader thread to hand the output over.
constexpr auto kHandOverWait = std::chrono::milliseconds(50);

enum class Pumped { read, idle, ended };
enum class Holder { none, reader, caller };

// The child's output as a descriptor, read by one holder at a time: the reader thread, or a
// caller blocked on its own reply that reads for every request meanwhile (the server's write
// then wakes that caller alone, not the reader thread and then the caller). The line state goes
// with the role.
struct Stdout {
  Stdout(proc::UniqueFd out, std::shared_ptr<Shared> s, rt::mpsc::Sender<McpNotification> n)
      : fd(std::move(out)), shared(s), lines(std::move(s), std::move(n)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  }

  // Reads what there is, else waits up to `wait_ms` (-1: no limit) for more, the stop signal
  // or (for the reader thread) a caller's call for the role; the holder only.
  Pumped pump(int stop_fd, int wait_ms, bool reader) {
    pollfd fds[3] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (reader) fds[2].fd = wanted.get();
    for (;;) {
      const std::span<char> buf = lines.buffer();
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        lines.feed(static_cast<std::size_t>(n));
        return Pumped::read;
      }
      if (n == 0) {
        lines.closed();
        return Pumped::ended;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      const int ready = ::poll(fds, 3, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (fds[1].revents != 0) return Pumped::ended;  // the transport is gone
      if (ready == 0 || fds[2].revents != 0) return Pumped::idle;
    }
    StdoutLines::failed(IoError::last());
    return Pumped::ended;
  }

  // The holder saw the end: nobody reads any more.
  void ended() {
    shared->end();
    std::lock_guard lock(mu);
    done = true;
    reader_cv.notify_all();
    free_cv.notify_all();
  }

  // A caller gives the role up. With requests still waiting, the reader thread takes over at
  // once; else it leaves the output to the next call for a while.
  void release_by_caller() {
    const bool waiting = [&] {
      std::lock_guard lock(shared->mu);
      return !shared->pending.empty();
    }();
    std::lock_guard lock(mu);
    holder = Holder::none;
    lent_until = waiting ? rt::TimePoint::min() : rt::Clock::now() + kLentFor;
    if (waiting) reader_cv.notify_one();
  }

  // For a request that waits for whoever reads: the reader thread reads now if nobody does.
  void call_reader() {
    std::lock_guard lock(mu);
    if (holder != Holder::none || done) return;
    lent_until = rt::TimePoint::min();
    reader_cv.notify_one();
  }

  // Takes the role for a caller blocked on its own thread, asking the reader thread to hand it
  // over if that holds it; false when another caller holds it, the reader did not let go in
  // time, or the output is done.
  bool take_for_caller() {
    std::unique_lock lock(mu);
    if (holder == Holder::reader && !done && wanted) {
      ++askers;
      const uint64_t one = 1;
      (void)!::write(wanted.get(), &one, sizeof one);
      free_cv.wait_for(lock, kHandOverWait, [&] { return holder != Holder::reader || done; });
      --askers;
    }
    if (holder != Holder::none || done) return false;
    holder = Holder::caller;
    return true;
  }

  void run_reader(const StopSignal& stop) {
    std::unique_lock lock(mu);
    while (!done) {
      if (holder != Holder::none || askers > 0 || rt::Clock::now() < lent_until) {
        reader_cv.wait_for(lock, kLentFor);
        continue;
      }
      holder = Holder::reader;
      lock.unlock();
      for (;;) {
        uint64_t calls = 0;
        while (::read(wanted.get(), &calls, sizeof calls) > 0) {
        }
        Pumped p;
        do p = pump(stop.fd.get(), -1, true);
        while (p == Pumped::read);
        if (p == Pumped::ended) {
          ended();
          return;
        }
        // Called for: hand over if the caller still waits (it may have given up).
        lock.lock();
        if (askers > 0) break;
        lock.unlock();
      }
      holder = Holder::none;
      free_cv.notify_all();
    }
  }

  proc::UniqueFd fd;
  // Written by a caller that wants the role while the reader thread holds it.
  proc::UniqueFd wanted{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::shared_ptr<Shared> shared;
  std::mutex mu;
  std::condition_variable reader_cv;  // the reader thread waits here for the role
  std::condition_variable free_cv;    // a caller waits here for the reader to let go
  Holder holder = Holder::none;       // guarded by mu
  int askers = 0;                     // callers waiting for the reader to let go; guarded by mu
  bool done = false;                  // guarded by mu
  rt::TimePoint lent_until{};         // guarded by mu
  StdoutLines lines;                  // the holder's only
};

rt::Task<void> drain_stderr(std::unique_ptr<proc::ReadStream> errors) {
  proc::LineReader reader(std::move(errors), kStderrLine);
  while (true) {
    auto line = co_await reader.next();
    if (!line || !*line) break;
    OVRIN_LOG(log::Level::Debug, kStdioLogTarget)
        .message("MCP server stderr: {}", text::decode_utf8_lossy(**line));
  }
}

class McpStdioTransport final : public McpTransport {
 public:
  McpStdioTransport(std::unique_ptr<proc::Child> child, uint64_t timeout_secs,
                    std::shared_ptr<Shared> shared, NotificationReceiver notifications)
      : child_(std::move(child)),
        limit_(request_limit(timeout_secs)),
        shared_(std::move(shared)),
        notifications_(std::move(notifications)) {}

  ~McpStdioTransport() override {
    shared_->end();
    if (writer_) writer_->stop();
    stop_->raise();
    if (stdout_) stdout_->ended();
    for (rt::JoinHandle<void>& task : tasks_) task.abort();
  }

  void start(std::unique_ptr<proc::WriteStream> input, std::unique_ptr<proc::ReadStream> output,
             std::unique_ptr<proc::ReadStream> errors,
             rt::mpsc::Sender<McpNotification> notifications) {
    auto [handoff_tx, handoff_rx] = rt::mpsc::channel<std::string>(1);
    writer_ = std::make_shared<Writer>(shared_, std::move(input), std::move(handoff_tx));
    tasks_.push_back(rt::spawn(Writer::drain(writer_, std::move(handoff_rx))));
    start_reader(std::move(output), std::move(notifications));
    if (limit_) tasks_.push_back(rt::spawn(expire_requests(shared_, *limit_)));
    if (errors) tasks_.push_back(rt::spawn(drain_stderr(std::move(errors))));
  }

  rt::Task<Result<JsonRpcResponse, GeneralError>> request(JsonRpcRequest request) override {
    if (!shared_->connected.load()) co_return unexpected(GeneralError(std::string(kNotConnected)));
    const uint64_t id = request.id;
    auto [tx, rx] = rt::oneshot::channel<Reply>();
    uint64_t slot = 0;
    {
      Shared::Waiter replaced;
      std::lock_guard lock(shared_->mu);
      if (shared_->ended) co_return unexpected(GeneralError(std::string(kNotConnected)));
      slot = ++shared_->next_slot;
      const rt::TimePoint deadline = limit_ ? rt::Clock::now() + *limit_ : rt::TimePoint::max();
      Shared::Waiter waiter{slot, deadline, std::make_unique<rt::oneshot::Sender<Reply>>(std::move(tx))};
      // A request already waiting under this id loses its slot and fails.
      auto it = shared_->pending.find(id);
      if (it != shared_->pending.end()) {
        replaced = std::exchange(it->second, std::move(waiter));
      } else {
        shared_->pending.emplace(id, std::move(waiter));
      }
    }
    // Gives the slot up however the wait ends, an abandoned call included.
    struct Forget {
      Shared& shared;
      uint64_t id, slot;
      ~Forget() { shared.forget(id, slot); }
    } forget{*shared_, id, slot};
    std::string line = frame_line(request);
    if (!writer_->queue(std::move(line))) {
      co_return unexpected(GeneralError("Failed to send request"));
    }
    // A caller blocked on this call alone reads the reply itself; one on a worker never blocks.
    if (stdout_ && rt::current_thread_role() != rt::ThreadRole::worker &&
        stdout_->take_for_caller()) {
      co_return co_await read_for_reply(rx);
    }
    if (stdout_) stdout_->call_reader();
    auto reply = co_await rx.recv();
    if (!reply) co_return unexpected(GeneralError("Response channel closed"));
    co_return std::move(*reply);
  }

  rt::Task<Result<void, GeneralError>> notify(JsonRpcNotification notification) override {
    if (!shared_->connected.load()) co_return unexpected(GeneralError(std::string(kNotConnected)));
    std::string line = frame_line(notification);
    if (!writer_->queue(std::move(line))) {
      co_return unexpected(GeneralError("Failed to send notification"));
    }
    co_return Result<void, GeneralError>{};
  }

  NotificationReceiver take_notifications() override {
    std::lock_guard lock(notifications_mu_);
    if (!notifications_) return closed_notification_receiver();
    NotificationReceiver out = std::move(*notifications_);
    notifications_.reset();
    return out;
  }

  rt::Task<Result<void, GeneralError>> close() override {
    shared_->end();
    writer_->stop();
    stop_->raise();
    if (stdout_) stdout_->ended();
    std::unique_ptr<proc::Child> child;
    {
      std::lock_guard lock(child_mu_);
      child = std::move(child_);
    }
    if (child) {
      child->kill();
      (void)co_await child->wait();
    }
    co_return Result<void, GeneralError>{};
  }

  bool is_connected() const override { return shared_->connected.load(); }

 private:
  // Reads the output on this thread, for every request, until this one's reply or failure is in.
  // The role is given up however that ends, an interrupt included.
  rt::Task<Result<JsonRpcResponse, GeneralError>> read_for_reply(rt::oneshot::Receiver<Reply>& rx) {
    struct Release {
      Stdout& out;
      ~Release() { out.release_by_caller(); }
    } release{*stdout_};
    for (;;) {
      auto got = rx.try_recv();
      if (got) co_return std::move(*got);
      if (got.error() == rt::TryRecvError::closed) {
        co_return unexpected(GeneralError("Response channel closed"));
      }
      const Pumped p = stdout_->pump(stop_->fd.get(), kLeadCheckMs, false);
      if (p == Pumped::ended) stdout_->ended();
      // Lets this thread's event loop run: an interrupt or a lapsed limit ends the wait.
      if (p == Pumped::idle) co_await rt::yield_now();
    }
  }

  void start_reader(std::unique_ptr<proc::ReadStream> output,
                    rt::mpsc::Sender<McpNotification> notifications) {
    if (stop_->fd) {
      if (proc::UniqueFd fd = output->release_descriptor()) {
        stdout_ = std::make_shared<Stdout>(std::move(fd), shared_, std::move(notifications));
        auto job = [out = stdout_, stop = stop_] { out->run_reader(*stop); };
        if (rt::Runtime::get().blocking_pool().submit(std::move(job))) return;
        stdout_->ended();  // the pool refused: no reader, so no reply can come
        stdout_.reset();
        return;
      }
    }
    tasks_.push_back(rt::spawn(read_loop(std::move(output), shared_, std::move(notifications))));
  }

  std::shared_ptr<const StopSignal> stop_ = std::make_shared<const StopSignal>();
  std::shared_ptr<Stdout> stdout_;  // null when the output has no descriptor
  std::mutex child_mu_;
  std::unique_ptr<proc::Child> child_;
  const std::optional<std::chrono::seconds> limit_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Writer> writer_;
  std::mutex notifications_mu_;
  std::optional<NotificationReceiver> notifications_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

}  // namespace

std::string redacted_args(const std::vector<std::string>& args) {
  std::string out = "[";
  bool hide_next = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string& a = args[i];
    if (hide_next) {
      out += "\"[REDACTED]\"";
      hide_next = false;
      continue;
    }
    const std::size_t eq = a.find('=');
    if (eq != std::string::npos && secret_flag(std::string_view(a).substr(0, eq))) {
      text::append_debug_quoted(out, a.substr(0, eq + 1) + "[REDACTED]");
      continue;
    }
    if (eq == std::string::npos && secret_flag(a)) hide_next = true;
    text::append_debug_quoted(out, a);
  }
  out += "]";
  return out;
}

Result<McpTransportHandle, GeneralError> spawn_stdio_transport(StdioServerCommand command,
                                                               proc::Spawner& spawner) {
  proc::Command cmd(command.command, command.args);
  for (const auto& [name, value] : command.env) cmd.set_env(name, value);
  cmd.stdin_mode = proc::Stdio::pipe;
  cmd.stdout_mode = proc::Stdio::pipe;
  cmd.stderr_mode = proc::Stdio::pipe;
  // Under a reaper: a helper the server starts in a session of its own ends with the transport
  // too, and with this process, however it ends.
  cmd.reap_descendants = true;
  auto child = spawner.spawn(cmd);
  if (!child) {
    return unexpected(GeneralError(
        "Failed to spawn MCP server: " + command.command + " " + redacted_args(command.args),
        GeneralError::from_io(std::move(child.error()))));
  }
  std::unique_ptr<proc::WriteStream> input = (*child)->take_stdin();
  if (!input) return unexpected(GeneralError("No stdin"));
  std::unique_ptr<proc::ReadStream> output = (*child)->take_stdout();
  if (!output) return unexpected(GeneralError("No stdout"));
  std::unique_ptr<proc::ReadStream> errors = (*child)->take_stderr();

  auto shared = std::make_shared<Shared>();
  auto [n_tx, n_rx] = rt::mpsc::channel<McpNotification>(kStdioNotificationCapacity);
  auto transport = std::make_shared<McpStdioTransport>(std::move(*child), command.timeout_secs,
                                                       shared, std::move(n_rx));
  transport->start(std::move(input), std::move(output), std::move(errors), std::move(n_tx));
  return McpTransportHandle(std::move(transport));
}

}  // namespace ovrin::code
