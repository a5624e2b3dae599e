// The parts that the stdio and WebSocket transports share: the replies awaited by id, and the
// request and notification steps over one ordered message writer. Internal to the library.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "vesk/error.hpp"
#include "vesk/messages.hpp"

namespace ovrin::vesk::detail {

// Requests waiting for their reply, by request id. Shared by the senders and the one reader;
// the lock is never held across a suspension.
class PendingReplies {
 public:
  // Registers `id`, replacing (and so ending) an earlier waiter under it; nothing once the
  // reader has ended.
  std::optional<rt::oneshot::Receiver<VeskResponse>> add(const std::string& id);
  void remove(const std::string& id);
  // One incoming message: a response goes to its waiter; text that is not UTF-8 or not one
  // response, and replies nobody waits for, are dropped.
  void deliver(std::string_view text);
  // The reader has ended: every waiter ends now, and later requests fail at once.
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, rt::oneshot::Sender<VeskResponse>, std::less<>> waiting_;
  bool closed_ = false;
};

// One connection's writing side. write() sends one message whole; the callers below hold
// `write_lock` around it, so messages never interleave.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual rt::Task<Result<void, VeskError>> write(std::string text) = 0;

  rt::AsyncMutex write_lock;
  // Set when a write was cut short: the peer may hold half a message, so nothing more is sent.
  std::atomic<bool> broken{false};
};

// Registers, writes and waits for the reply, all within kReplyTimeoutMs.
rt::Task<Result<VeskResponse, VeskError>> request_over(std::shared_ptr<MessageWriter> writer,
                                                       std::shared_ptr<PendingReplies> pending,
                                                       VeskRequest request);
// Writes within kReplyTimeoutMs.
rt::Task<Result<void, VeskError>> notify_over(std::shared_ptr<MessageWriter> writer,
                                              VeskNotification notification);

}  // namespace ovrin::vesk::detail
