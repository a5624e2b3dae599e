// broadcast: every receiver gets a copy of every value sent after it subscribed. The channel
// keeps the last `capacity` values; a receiver that falls further behind gets Lagged(n) once and
// then continues from the oldest value still kept. A send with no receiver is silently dropped.
// The channel closes when the last sender is dropped; receivers drain what is kept, then see
// closed. Senders are copyable, receivers move-only; all may be used from any thread.
#pragma once

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt::broadcast {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap > 0 ? cap : 1) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  rt::detail::WaitQueue waiting{mu};
};

// One receiver's position; shared with its in-flight receives so that moving the Receiver is safe.
template <class T>
struct Cursor {
  explicit Cursor(std::shared_ptr<State<T>> s) : state(std::move(s)) {
    std::lock_guard lk(state->mu);
    ++state->receivers;
    next = state->tail;
  }
  ~Cursor() {
    std::lock_guard lk(state->mu);
    --state->receivers;
  }
  std::shared_ptr<State<T>> state;
  std::uint64_t next = 0;  // guarded by state->mu
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::vector<rt::detail::WaitQueue::Ptr> wake;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) s_->waiting.take_all(wake);
    }
    rt::detail::WaitQueue::resume_all(wake);
  }

  // Sends `value` to every current receiver; returns how many there were (0: dropped).
  std::size_t send(T value) const {
    std::vector<rt::detail::WaitQueue::Ptr> wake;
    std::size_t receivers;
    {
      std::lock_guard lk(s_->mu);
      receivers = s_->receivers;
      if (receivers == 0) return 0;
      s_->ring.push_back(std::move(value));
      ++s_->tail;
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->head;
      }
      s_->waiting.take_all(wake);
    }
    rt::detail::WaitQueue::resume_all(wake);
    return receivers;
  }

  // A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(s_); }

  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next value; Lagged(n) once after falling behind; closed when all senders are gone and
  // every kept value was received.
  Task<Result<T, BroadcastRecvError>> recv() { return recv_impl(cursor_); }
  Task<Result<T, BroadcastRecvError>> recv(CancellationToken token) {
    return recv_until(cursor_, std::move(token));
  }
  // What recv() would give without waiting, or nothing when it would wait.
  std::optional<Result<T, BroadcastRecvError>> try_recv() { return take_now(*cursor_); }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> s)
      : cursor_(std::make_shared<detail::Cursor<T>>(std::move(s))) {}

  // What the cursor can take now: a value, lagged (once after falling behind) or closed;
  // nothing while it is caught up.
  static std::optional<Result<T, BroadcastRecvError>> take_now(detail::Cursor<T>& c) {
    detail::State<T>& s = *c.state;
    std::lock_guard lk(s.mu);
    if (c.next < s.head) {
      const std::uint64_t missed = s.head - c.next;
      c.next = s.head;
      return Result<T, BroadcastRecvError>(
          unexpected(BroadcastRecvError{BroadcastErrorKind::lagged, missed}));
    }
    if (c.next < s.tail) {
      Result<T, BroadcastRecvError> v(s.ring[static_cast<std::size_t>(c.next - s.head)]);
      ++c.next;
      return v;
    }
    if (s.senders == 0) {
      return Result<T, BroadcastRecvError>(
          unexpected(BroadcastRecvError{BroadcastErrorKind::closed, 0}));
    }
    return std::nullopt;
  }

  static Task<Result<T, BroadcastRecvError>> recv_impl(std::shared_ptr<detail::Cursor<T>> c) {
    detail::State<T>& s = *c->state;
    for (;;) {
      if (auto now = take_now(*c)) co_return std::move(*now);
      auto ready = [&s, &c] { return c->next < s.tail || s.senders == 0; };
      co_await s.waiting.wait(ready);
    }
  }

  static Task<Result<T, BroadcastRecvError>> recv_until(std::shared_ptr<detail::Cursor<T>> c,
                                                        CancellationToken token) {
    if (token.is_cancelled()) {
      co_return unexpected(BroadcastRecvError{BroadcastErrorKind::cancelled, 0});
    }
    detail::State<T>& s = *c->state;
    for (;;) {
      if (auto now = take_now(*c)) co_return std::move(*now);
      auto ready = [&s, &c] { return c->next < s.tail || s.senders == 0; };
      if (co_await token.wait_unless_cancelled(s.waiting, ready)) {
        co_return unexpected(BroadcastRecvError{BroadcastErrorKind::cancelled, 0});
      }
    }
  }

  std::shared_ptr<detail::Cursor<T>> cursor_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity);
  Receiver<T> rx(s);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace ovrin::rt::broadcast
