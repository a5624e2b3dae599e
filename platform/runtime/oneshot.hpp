// oneshot: a channel for exactly one value. A sender dropped without sending closes the channel,
// and the receiver sees that as RecvError::closed. Both ends are move-only and may be used from
// any thread.
#pragma once

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
// Shared by one Sender and one Receiver through shared_ptr, so it lives until both ends are gone.
// mu guards every field, and the wait queue is bound to the same mutex.
template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  rt::detail::WaitQueue receiver{mu};
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender(Sender&& other) noexcept = default;
  // The end this one held is finished first, as if dropped, so its receiver sees closed rather
  // than waiting forever.
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      (void)finish(std::nullopt);
      s_ = std::move(other.s_);
    }
    return *this;
  }
  // Dropping an unsent sender marks the channel done with no value, which the receiver reads as
  // closed. After send, s_ is empty and this does nothing.
  ~Sender() { (void)finish(std::nullopt); }

  // Delivers `value`; fails with closed if the receiver is gone. The sender is used up either way.
  Result<void, SendError> send(T value) {
    // s_ is empty after an earlier send or a move, so a second send always fails with closed.
    if (!s_) return unexpected(SendError::closed);
    return finish(std::move(value));
  }
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Shared by send and the drop paths. The value is stored only if the receiver still exists, but
  // sender_done is set and a waiter is woken either way. For example, send(5) after the receiver
  // dropped leaves value empty and delivered false, and returns closed.
  Result<void, SendError> finish(std::optional<T> value) {
    if (!s_) return {};
    const bool wanted = value.has_value();
    bool delivered = false;
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s_->mu);
      if (value && !s_->receiver_gone) {
        s_->value = std::move(value);
        delivered = true;
      }
      s_->sender_done = true;
      wake = s_->receiver.pop_front();
    }
    // The waiter is resumed only after mu is released.
    rt::detail::WaitQueue::resume(std::move(wake));
    // Dropping this reference uses the sender up; the state lives on through the receiver's
    // pointer.
    s_.reset();
    if (wanted && !delivered) return unexpected(SendError::closed);
    return {};
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value, or closed if the sender was dropped without sending (or the value was taken).
  Task<Result<T, RecvError>> recv() { return recv_impl(s_); }
  Task<Result<T, RecvError>> recv(CancellationToken token) {
    return recv_until(s_, std::move(token));
  }
  Result<T, TryRecvError> try_recv() {
    std::lock_guard lk(s_->mu);
    return take_locked(*s_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // The sender never waits, so only the flag is set; a later send then reports closed.
  void release() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
  }

  // Called with mu held. The value is moved out once. After that, or when the sender finished
  // without a value, the result is closed; it is empty only while the sender has not finished.
  static Result<T, TryRecvError> take_locked(detail::State<T>& s) {
    if (s.value) {
      T v = std::move(*s.value);
      s.value.reset();
      return v;
    }
    return unexpected(s.sender_done ? TryRecvError::closed : TryRecvError::empty);
  }

  // Takes the shared_ptr by value so the state outlives the Receiver object while the coroutine is
  // suspended.
  static Task<Result<T, RecvError>> recv_impl(std::shared_ptr<detail::State<T>> s) {
    auto ready = [&s] { return s->sender_done; };
    co_await s->receiver.wait(ready);
    std::lock_guard lk(s->mu);
    auto r = take_locked(*s);
    if (!r) co_return unexpected(RecvError::closed);
    co_return std::move(*r);
  }

  static Task<Result<T, RecvError>> recv_until(std::shared_ptr<detail::State<T>> s,
                                               CancellationToken token) {
    if (token.is_cancelled()) co_return unexpected(RecvError::cancelled);
    auto ready = [&s] { return s->sender_done; };
    // A true result means the token fired before the sender finished.
    if (co_await token.wait_unless_cancelled(s->receiver, ready)) {
      co_return unexpected(RecvError::cancelled);
    }
    std::lock_guard lk(s->mu);
    auto r = take_locked(*s);
    if (!r) co_return unexpected(RecvError::closed);
    co_return std::move(*r);
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ovrin::rt::oneshot
