#include "core/mcp/transport/stdio.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/mcp/transport/framing.hpp"
#include "platform/log/log.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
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

  void deliver(JsonRpcResponse response) {
    decltype(pending)::node_type waiter;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*response.id);
      if (it == pending.end()) return;  // late, or never asked for
      waiter = pending.extract(it);
    }
    // The reader goes back to its stream next, so the request goes on on this thread.
    (void)waiter.mapped().tx->send(std::move(response));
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

// The child's input. Lines are written whole, one at a time, by the task that sends them, so no
// hand-off to a writer task sits between a request and the pipe.
struct Writer {
  rt::AsyncMutex mu;
  std::unique_ptr<proc::WriteStream> input;  // null once a write failed
};

rt::Task<bool> write_line(std::shared_ptr<Writer> writer, std::string line,
                          std::shared_ptr<Shared> shared) {
  auto guard = co_await writer->mu.lock();
  if (!writer->input) co_return false;
  auto written = co_await writer->input->write_all(std::move(line));
  if (written) co_return true;
  OVRIN_LOG(log::Level::Error, kStdioLogTarget)
      .message("Failed to write to MCP stdin: {}", to_string(written.error()));
  writer->input.reset();
  shared->end();
  co_return false;
}

void handle_line(LineSplitter::Line line, Shared& shared,
                 const rt::mpsc::Sender<McpNotification>& notifications) {
  if (line.oversized) {
    OVRIN_LOG(log::Level::Warn, kStdioLogTarget)
        .message("Unknown MCP message: {}", text::decode_utf8_lossy(line.bytes) + "...");
    return;
  }
  StdioMessage m = classify_stdio_line(line.bytes);
  if (auto* reply = std::get_if<StdioReply>(&m)) {
    shared.deliver(std::move(reply->response));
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

// The reader on a blocking-pool thread of its own, for a stream with a descriptor: a reply wakes
// this thread alone, which hands it to the waiting request, where the runtime's event loop would
// also wake a second worker to take over the loop.
void read_on_own_thread(proc::UniqueFd output, std::shared_ptr<const StopSignal> stop,
                        std::shared_ptr<Shared> shared,
                        rt::mpsc::Sender<McpNotification> notifications) {
  StdoutLines out(std::move(shared), std::move(notifications));
  pollfd fds[2] = {{output.get(), POLLIN, 0}, {stop->fd.get(), POLLIN, 0}};
  while (true) {
    const std::span<char> buf = out.buffer();
    const ssize_t n = ::read(output.get(), buf.data(), buf.size());
    if (n > 0) {
      out.feed(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      out.closed();
      break;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || (::poll(fds, 2, -1) < 0 && errno != EINTR)) {
      StdoutLines::failed(IoError::last());
      break;
    }
    if (fds[1].revents != 0) break;  // the transport is gone
  }
}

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
    stop_->raise();
    for (rt::JoinHandle<void>& task : tasks_) task.abort();
  }

  void start(std::unique_ptr<proc::WriteStream> input, std::unique_ptr<proc::ReadStream> output,
             std::unique_ptr<proc::ReadStream> errors,
             rt::mpsc::Sender<McpNotification> notifications) {
    writer_->input = std::move(input);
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
    if (!co_await write_line(writer_, std::move(line), shared_)) {
      co_return unexpected(GeneralError("Failed to send request"));
    }
    auto reply = co_await rx.recv();
    if (!reply) co_return unexpected(GeneralError("Response channel closed"));
    co_return std::move(*reply);
  }

  rt::Task<Result<void, GeneralError>> notify(JsonRpcNotification notification) override {
    if (!shared_->connected.load()) co_return unexpected(GeneralError(std::string(kNotConnected)));
    std::string line = frame_line(notification);
    if (!co_await write_line(writer_, std::move(line), shared_)) {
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
    stop_->raise();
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
  void start_reader(std::unique_ptr<proc::ReadStream> output,
                    rt::mpsc::Sender<McpNotification> notifications) {
    if (stop_->fd) {
      if (proc::UniqueFd fd = output->release_descriptor()) {
        auto job = [fd = std::move(fd), stop = stop_, shared = shared_,
                    notifications = std::move(notifications)]() mutable {
          read_on_own_thread(std::move(fd), std::move(stop), std::move(shared),
                             std::move(notifications));
        };
        if (rt::Runtime::get().blocking_pool().submit(std::move(job))) return;
        shared_->end();  // the pool refused: no reader, so no reply can come
        return;
      }
    }
    tasks_.push_back(rt::spawn(read_loop(std::move(output), shared_, std::move(notifications))));
  }

  std::shared_ptr<const StopSignal> stop_ = std::make_shared<const StopSignal>();
  std::mutex child_mu_;
  std::unique_ptr<proc::Child> child_;
  const std::optional<std::chrono::seconds> limit_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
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
