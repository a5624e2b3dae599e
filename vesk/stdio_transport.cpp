/*
 * Runs a harness as a child process and carries JSON lines over its pipes. StdioLink owns the
 * child and its stdin, and frames and writes each message as one line. A reader task splits the
 * child's stdout into lines and hands each one to the shared PendingReplies. start spawns the
 * child and over wires an already started child into a transport; requests and notifications then
 * go through the stream channel helpers, with the link as the writer. Destroying the link closes
 * stdin and moves the child into a task that waits out a grace period.
 */
#include "vesk/stdio_transport.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "platform/proc/spawn.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "vesk/line_splitter.hpp"
#include "vesk/stream_channel.hpp"

namespace ovrin::vesk {
namespace detail {

// How long a released child may take to exit on its own after its input closes.
constexpr auto kExitGrace = std::chrono::seconds(5);

// Gives the child time to see the end of its input; destroying it then ends its group and
// reaps it.
rt::Task<void> let_child_go(std::unique_ptr<proc::Child> child) {
  (void)co_await rt::timeout(kExitGrace, child->wait());
}

// The MessageWriter over the child's stdin, held by shared_ptr by the transport and by each write
// in flight, so the pipe outlives every write that uses it.
struct StdioLink final : MessageWriter {
  std::unique_ptr<proc::WriteStream> stdin_pipe;
  std::unique_ptr<proc::Child> child;

  ~StdioLink() override {
    // Closing first lets the child read end of file; the child then goes to a spawned task, since
    // a destructor cannot await it.
    if (stdin_pipe) stdin_pipe->close();
    stdin_pipe.reset();
    if (child) rt::spawn(let_child_go(std::move(child)));
  }

  // One message per line: only a newline is appended, so the text must hold no raw newline.
  void frame(std::string& text) const override { text.push_back('\n'); }

  rt::Task<Result<void, VeskError>> write(std::string framed) override {
    return write_line(stdin_pipe.get(), std::move(framed));
  }

  // Writes what fits without waiting; the count may fall short of the whole text, and write_by
  // sends the rest.
  Result<std::size_t, VeskError> write_now(std::string_view framed) override {
    auto n = stdin_pipe->try_write(framed);
    if (!n) return unexpected(VeskError::io(n.error()));
    return *n;
  }

  // Takes the pipe as a raw pointer; the writer's shared_ptr, held by the caller for the whole
  // write, keeps it alive.
  static rt::Task<Result<void, VeskError>> write_line(proc::WriteStream* pipe, std::string line) {
    auto r = co_await pipe->write_all(std::move(line));
    if (!r) co_return unexpected(VeskError::io(r.error()));
    co_return done();
  }
};

// Stops on a read error or at end of file (zero bytes), delivers a last line that had no newline,
// then closes the pending set, so current waiters and any later add see the connection closed.
rt::Task<void> read_lines(std::unique_ptr<proc::ReadStream> out,
                          std::shared_ptr<PendingReplies> pending) {
  LineSplitter splitter;
  std::array<char, 8192> buf{};
  for (;;) {
    auto n = co_await out->read_some(buf);
    if (!n || *n == 0) break;
    for (const std::string& line : splitter.feed(std::string_view(buf.data(), *n))) {
      pending->deliver(line);
    }
  }
  if (auto rest = splitter.finish()) pending->deliver(*rest);
  pending->close();
}

}  // namespace detail

VeskStdioTransport::VeskStdioTransport(std::shared_ptr<detail::StdioLink> link,
                                       std::shared_ptr<detail::PendingReplies> pending)
    : link_(std::move(link)), pending_(std::move(pending)) {}

VeskStdioTransport::~VeskStdioTransport() = default;

Result<std::shared_ptr<VeskStdioTransport>, VeskError> VeskStdioTransport::start(
    std::string program, std::vector<std::string> args) {
  proc::Command command(std::move(program), std::move(args));
  command.stdin_mode = proc::Stdio::pipe;
  command.stdout_mode = proc::Stdio::pipe;
  // Inherited standard error sends the harness's diagnostics to the host and cannot fill an unread
  // pipe.
  command.stderr_mode = proc::Stdio::inherit;
  // Whatever the harness starts, in a session of its own too, ends with the transport.
  command.reap_descendants = true;
  auto child = proc::spawn(command);
  if (!child) {
    return unexpected(VeskError::transport("Failed to spawn process: " + child.error().message()));
  }
  return over(std::move(*child));
}

Result<std::shared_ptr<VeskStdioTransport>, VeskError> VeskStdioTransport::over(
    std::unique_ptr<proc::Child> child) {
  auto link = std::make_shared<detail::StdioLink>();
  link->stdin_pipe = child->take_stdin();
  std::unique_ptr<proc::ReadStream> out = child->take_stdout();
  // The child moves into the link before the checks, so it is still released through the link's
  // destructor when a pipe is missing.
  link->child = std::move(child);
  if (!link->stdin_pipe) return unexpected(VeskError::transport("Failed to capture stdin"));
  if (!out) return unexpected(VeskError::transport("Failed to capture stdout"));
  auto pending = std::make_shared<detail::PendingReplies>();
  // The reader task holds the pending set, keeping it alive after the transport is gone until the
  // child's output ends.
  rt::spawn(detail::read_lines(std::move(out), pending));
  return std::make_shared<VeskStdioTransport>(std::move(link), std::move(pending));
}

rt::Task<Result<VeskResponse, VeskError>> VeskStdioTransport::send_request(
    VeskRequest request) const {
  return detail::request_over(link_, pending_, std::move(request));
}

rt::Task<Result<void, VeskError>> VeskStdioTransport::send_notification(
    VeskNotification notification) const {
  return detail::notify_over(link_, std::move(notification));
}

rt::Task<Result<void, VeskError>> VeskStdioTransport::close() const {
  co_return done();
}

std::size_t VeskStdioTransport::waiting() const { return pending_->size(); }

bool VeskStdioTransport::reader_ended() const { return pending_->closed(); }

// The child leaves the link only in the link's destructor, so it is there for the transport's
// whole life.
int VeskStdioTransport::pid() const { return link_->child->pid(); }

}  // namespace ovrin::vesk
