/*
 * Adapts the channel of body items to the stream's result-of-optional chunks. Each receive is
 * mapped: a closed channel reads as the body's end, a cancelled wait becomes an
 * ErrorKind::cancelled error, and an error item becomes that error. After a move or close the
 * stream holds no receiver, so next() ends at once. close() closes the receiver and runs on_close_
 * at most once.
 */
#include "platform/http/body_stream.hpp"

namespace ovrin::http {
namespace {

using Next = Result<std::optional<std::string>, Error>;

Next from_recv(Result<BodyItem, rt::RecvError> r) {
  if (!r) {
    switch (r.error()) {
      case rt::RecvError::closed:
        return std::optional<std::string>();
      case rt::RecvError::cancelled:
        return unexpected(Error{ErrorKind::cancelled, "reading the response body was cancelled"});
    }
    // Reached only by RecvError values outside the switch; these are treated as the body's end.
    return std::optional<std::string>();
  }
  if (!*r) return unexpected(std::move(*r).error());
  return std::optional<std::string>(std::move(**r));
}

// Takes the receive task by value so it lives in this coroutine's frame while being awaited.
rt::Task<Next> map_recv(rt::Task<Result<BodyItem, rt::RecvError>> recv) {
  co_return from_recv(co_await std::move(recv));
}

rt::Task<Next> already_closed() { co_return std::optional<std::string>(); }

}  // namespace

BodyStream::BodyStream(rt::mpsc::Receiver<BodyItem> chunks, std::function<void()> on_close)
    : chunks_(std::move(chunks)), on_close_(std::move(on_close)) {}

BodyStream::BodyStream(BodyStream&& other) noexcept
    : chunks_(std::move(other.chunks_)), on_close_(std::move(other.on_close_)) {
  // The source must be left without a receiver or callback. Otherwise its destructor would close
  // the channel or stop the transfer that now belongs to this stream.
  other.chunks_.reset();
  other.on_close_ = nullptr;
}

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    // The current transfer is stopped and its callback run before the other stream's state is
    // taken over.
    close();
    chunks_ = std::move(other.chunks_);
    on_close_ = std::move(other.on_close_);
    other.chunks_.reset();
    other.on_close_ = nullptr;
  }
  return *this;
}

BodyStream::~BodyStream() { close(); }

void BodyStream::close() {
  if (chunks_) chunks_->close();
  chunks_.reset();
  if (on_close_) {
    // The callback is moved out and cleared before it is called, so a close reached again from
    // inside it runs nothing.
    auto f = std::move(on_close_);
    on_close_ = nullptr;
    f();
  }
}

rt::Task<Next> BodyStream::next() {
  if (!chunks_) return already_closed();
  return map_recv(chunks_->recv());
}

rt::Task<Next> BodyStream::next(rt::CancellationToken token) {
  if (!chunks_) return already_closed();
  return map_recv(chunks_->recv(std::move(token)));
}

bool BodyStream::skip_arrived() {
  if (!chunks_) return true;
  for (;;) {
    // Any other receive error, such as an empty channel, returns false: the body may still be
    // arriving. An error item that is drained here is discarded.
    Result<BodyItem, rt::TryRecvError> item = chunks_->try_recv();
    if (!item) return item.error() == rt::TryRecvError::closed;
    if (!*item) return true;  // the error ends the body
  }
}

// Chunks gathered before an error are dropped, and the error alone is returned.
rt::Task<Result<std::string, Error>> BodyStream::read_all() {
  std::string all;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return unexpected(std::move(chunk).error());
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

}  // namespace ovrin::http
