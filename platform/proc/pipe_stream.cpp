#include "platform/proc/pipe_stream.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/runtime.hpp"

namespace ovrin::proc {
namespace {

namespace asio = rt::asio;
using Descriptor = asio::posix::stream_descriptor;

void set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Cancellation of the waiting task must unwind it, not read as a stream error.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

class PipeReader final : public ReadStream {
 public:
  explicit PipeReader(UniqueFd fd) : desc_(rt::Runtime::get().executor(), fd.release()) {}

  rt::Task<Result<std::size_t, IoError>> read_some(std::span<char> buf) override {
    // Asio reads speculatively under the reactor's lock, so no readiness edge can be lost
    // between a would-block and the wait that follows.
    auto [ec, n] = co_await desc_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    rethrow_if_aborted(ec);
    if (ec) co_return unexpected(IoError::from_code(ec.value()));
    co_return n;
  }

  Result<std::optional<std::size_t>, IoError> try_read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(desc_.native_handle(), buf.data(), buf.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return unexpected(IoError::last());
    }
  }

  UniqueFd release_descriptor() override {
    if (!desc_.is_open()) return UniqueFd();
    return UniqueFd(desc_.release());
  }

 private:
  Descriptor desc_;
};

// write() with SIGPIPE kept from this process: the signal is blocked in the calling thread for
// the call, and one the call raised is taken back before it is unblocked. The count written, or
// nullopt when the pipe is full.
Result<std::optional<std::size_t>, IoError> write_without_sigpipe(int fd, const char* p,
                                                                  std::size_t n) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(fd, p, n);
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (written >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(written));
  if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<std::size_t>();
  return unexpected(IoError::from_code(error));
}

class PipeWriter final : public WriteStream {
 public:
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  rt::Task<Result<void, IoError>> write_all(std::string data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (!fd_) co_return unexpected(IoError::from_code(EBADF));
      auto w = write_without_sigpipe(fd_.get(), data.data() + done, data.size() - done);
      if (!w) co_return unexpected(std::move(w).error());
      if (*w) {
        done += **w;
        continue;
      }
      OVRIN_CO_TRY(co_await wait_writable());
    }
    co_return Result<void, IoError>{};
  }

  Result<std::size_t, IoError> try_write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (!fd_) return unexpected(IoError::from_code(EBADF));
      auto w = write_without_sigpipe(fd_.get(), data.data() + done, data.size() - done);
      if (!w) return unexpected(std::move(w).error());
      if (!*w) break;
      done += **w;
    }
    return done;
  }

  void close() override { fd_.reset(); }

 private:
  // Asio's own writes would raise SIGPIPE, so writes are ours and only the wait is Asio's. The
  // wait registers a fresh duplicate of the descriptor: the first write-wait on a descriptor
  // makes the reactor poll its current state, so a reader that drained the pipe just before the
  // wait began is still seen.
  rt::Task<Result<void, IoError>> wait_writable() {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) co_return unexpected(IoError::last());
    Descriptor waiter(co_await asio::this_coro::executor, copy.release());
    auto [ec] =
        co_await waiter.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
    if (ec) co_return unexpected(IoError::from_code(ec.value()));
    co_return Result<void, IoError>{};
  }

  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<ReadStream> make_pipe_reader(UniqueFd fd) {
  set_non_blocking(fd.get());
  return std::make_unique<PipeReader>(std::move(fd));
}

std::unique_ptr<WriteStream> make_pipe_writer(UniqueFd fd) {
  set_non_blocking(fd.get());
  return std::make_unique<PipeWriter>(std::move(fd));
}

}  // namespace ovrin::proc
