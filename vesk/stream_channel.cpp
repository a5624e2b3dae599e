#include "vesk/stream_channel.hpp"

#include <chrono>
#include <utility>

#include "platform/runtime/time.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::vesk::detail {
namespace {

constexpr auto kLimit = std::chrono::milliseconds(kReplyTimeoutMs);

// Marks the writer broken unless the write it guards completed.
class WriteInProgress {
 public:
  explicit WriteInProgress(MessageWriter& w) : w_(w) {}
  ~WriteInProgress() {
    if (!done_) w_.broken = true;
  }
  void done() { done_ = true; }

 private:
  MessageWriter& w_;
  bool done_ = false;
};

// Drops the pending entry however the request ends.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<PendingReplies> p, std::string id)
      : p_(std::move(p)), id_(std::move(id)) {}
  ~PendingEntry() { p_->remove(id_); }

 private:
  std::shared_ptr<PendingReplies> p_;
  std::string id_;
};

rt::Task<Result<void, VeskError>> locked_write(std::shared_ptr<MessageWriter> writer,
                                               std::string text) {
  auto guard = co_await writer->write_lock.lock();
  if (writer->broken) co_return unexpected(VeskError::connection_closed());
  WriteInProgress in_progress(*writer);
  auto written = co_await writer->write(std::move(text));
  if (!written) co_return unexpected(std::move(written.error()));
  in_progress.done();
  co_return done();
}

rt::Task<Result<VeskResponse, VeskError>> write_and_wait(
    std::shared_ptr<MessageWriter> writer, std::string text,
    rt::oneshot::Receiver<VeskResponse> reply) {
  auto written = co_await locked_write(std::move(writer), std::move(text));
  if (!written) co_return unexpected(std::move(written.error()));
  auto r = co_await reply.recv();
  if (!r) co_return unexpected(VeskError::connection_closed());
  co_return std::move(*r);
}

}  // namespace

std::optional<rt::oneshot::Receiver<VeskResponse>> PendingReplies::add(const std::string& id) {
  auto [tx, rx] = rt::oneshot::channel<VeskResponse>();
  std::optional<rt::oneshot::Sender<VeskResponse>> replaced;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    auto it = waiting_.find(id);
    if (it != waiting_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    } else {
      waiting_.emplace(id, std::move(tx));
    }
  }
  return std::move(rx);
}

void PendingReplies::remove(const std::string& id) {
  std::optional<rt::oneshot::Sender<VeskResponse>> gone;
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  gone.emplace(std::move(it->second));
  waiting_.erase(it);
}

void PendingReplies::deliver(std::string_view text) {
  if (!text::is_valid_utf8(text)) return;
  auto response = read_response(text);
  if (!response) return;
  std::optional<rt::oneshot::Sender<VeskResponse>> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(response->id);
    if (it == waiting_.end()) return;
    waiter.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  (void)waiter->send(std::move(*response));
}

void PendingReplies::close() {
  std::map<std::string, rt::oneshot::Sender<VeskResponse>, std::less<>> gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(waiting_);
}

bool PendingReplies::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

rt::Task<Result<VeskResponse, VeskError>> request_over(std::shared_ptr<MessageWriter> writer,
                                                       std::shared_ptr<PendingReplies> pending,
                                                       VeskRequest request) {
  auto text = write_envelope(request);
  if (!text) co_return unexpected(VeskError::serialization(text.error()));
  if (writer->broken) co_return unexpected(VeskError::connection_closed());
  auto reply = pending->add(request.id);
  if (!reply) co_return unexpected(VeskError::connection_closed());
  PendingEntry entry(pending, request.id);
  auto r = co_await rt::timeout(
      kLimit, write_and_wait(std::move(writer), std::move(*text), std::move(*reply)));
  if (!r) co_return unexpected(VeskError::timeout(kReplyTimeoutMs));
  co_return std::move(*r);
}

rt::Task<Result<void, VeskError>> notify_over(std::shared_ptr<MessageWriter> writer,
                                              VeskNotification notification) {
  auto text = write_envelope(notification);
  if (!text) co_return unexpected(VeskError::serialization(text.error()));
  if (writer->broken) co_return unexpected(VeskError::connection_closed());
  auto r = co_await rt::timeout(kLimit, locked_write(std::move(writer), std::move(*text)));
  if (!r) co_return unexpected(VeskError::timeout(kReplyTimeoutMs));
  co_return std::move(*r);
}

}  // namespace ovrin::vesk::detail
