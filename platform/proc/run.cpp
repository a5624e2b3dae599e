/*
 * Gathers a child's whole stdout and stderr together with its exit status, and can race that
 * against a cancellation token. read_all drains one stream into a string. read_then_wait runs two
 * of them at once through run_both, then waits for the exit and decodes both byte strings lossily.
 * output and wait wrap this in until_cancelled: if cancellation wins, they kill the child and wait
 * for it before reporting cancelled. I/O failures come back as RunErrorKind::io.
 */
#include "platform/proc/run.hpp"

#include <vector>

#include "platform/proc/run_both.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::proc {
namespace {

// A null stream (not piped) leaves `bytes` empty. On an error, only the first failure of either
// stream is kept, and this stream stops.
rt::Task<void> read_all(ReadStream* stream, std::string& bytes, std::optional<IoError>& failure) {
  if (stream == nullptr) co_return;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = co_await stream->read_some(std::span<char>(buf));
    if (!n) {
      if (!failure) failure = std::move(n).error();
      co_return;
    }
    // A zero-byte read is end of stream; each pass appends only the count read, e.g. 100 bytes out
    // of the 65536-byte buffer.
    if (*n == 0) co_return;
    bytes.append(buf.data(), *n);
  }
}

rt::Task<Result<Output, IoError>> read_then_wait(Child& child) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  std::string out_bytes, err_bytes;
  std::optional<IoError> failure;
  // Both pipes drain before the wait: a child blocked writing a full, unread pipe would never
  // exit. `failure` is shared without a lock because run_both keeps both tasks on one strand.
  co_await detail::run_both(read_all(out.get(), out_bytes, failure),
                            read_all(err.get(), err_bytes, failure));
  // A read error wins over the exit status, and the child is not waited for.
  if (failure) co_return unexpected(std::move(*failure));
  auto status = co_await child.wait();
  if (!status) co_return unexpected(std::move(status).error());
  Output result{*status, text::decode_utf8_lossy(out_bytes), text::decode_utf8_lossy(err_bytes)};
  co_return result;
}

}  // namespace

std::string RunError::message() const {
  switch (kind) {
    case RunErrorKind::io:
      return io.message();
    case RunErrorKind::cancelled:
      return "cancelled";
  }
  // Reached only for a kind value outside the two enumerators.
  return "unknown error";
}

rt::Task<Result<Output, RunError>> output(Child& child,
                                          std::optional<rt::CancellationToken> cancel) {
  if (!cancel) {
    auto r = co_await read_then_wait(child);
    if (!r) co_return unexpected(RunError{RunErrorKind::io, std::move(r).error()});
    co_return std::move(*r);
  }
  // The outer result is empty when the token fired first; the inner one is read_then_wait's own
  // result.
  auto r = co_await rt::until_cancelled(*cancel, read_then_wait(child));
  if (!r) {
    // Kill, then wait for the child, so it has ended before cancelled is returned; the wait's own
    // result is dropped.
    child.kill();
    (void)co_await child.wait();
    co_return unexpected(RunError::cancelled());
  }
  if (!*r) co_return unexpected(RunError{RunErrorKind::io, std::move(*r).error()});
  co_return std::move(**r);
}

rt::Task<Result<ExitStatus, RunError>> wait(Child& child, rt::CancellationToken cancel) {
  auto r = co_await rt::until_cancelled(std::move(cancel), child.wait());
  if (!r) {
    child.kill();
    (void)co_await child.wait();
    co_return unexpected(RunError::cancelled());
  }
  if (!*r) co_return unexpected(RunError{RunErrorKind::io, std::move(*r).error()});
  co_return **r;
}

}  // namespace ovrin::proc
