// mpsc: a bounded multi-producer, single-consumer channel. send waits while the channel is full;
// senders are counted, and the channel closes when the last one is dropped or when the receiver
// closes it. Either way the receiver first drains every value sent before the close. Parked
// senders are served in FIFO order. Senders and the receiver may be used from any thread.
#pragma once

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
using rt::detail::WaitQueue;

// The queued values: a ring that grows to the most ever queued at once and keeps its slots,
// so a busy channel allocates nothing per value (a deque node per value, for large ones).
template <class T>
class Ring {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  T& front() { return *slots_[head_]; }
  T& back() { return *slots_[(head_ + count_ - 1) % slots_.size()]; }
  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap > 0 ? cap : 1) {}
  std::mutex mu;
  const std::size_t capacity;
  Ring<T> queue;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitQueue receiver{mu};
  WaitQueue blocked_senders{mu};
  WaitQueue close_watchers{mu};

  bool drained_and_closed() const { return queue.empty() && (senders == 0 || receiver_closed); }

  // With mu held, after a value was taken: the first parked sender, if the room it waits for
  // is there now (send_many waits for more than one slot: its tag).
  WaitQueue::Ptr pop_sender_with_room() {
    if (blocked_senders.empty()) return nullptr;
    if (static_cast<std::size_t>(blocked_senders.front()->tag) > capacity - queue.size()) {
      return nullptr;
    }
    return blocked_senders.pop_front();
  }

  // With mu held, after several values were taken: the parked senders, first to last, whose
  // room is there now, each counted against what those before it will fill.
  void take_senders_with_room(std::vector<WaitQueue::Ptr>& out) {
    std::size_t room = capacity - queue.size();
    while (!blocked_senders.empty()) {
      const auto wants = static_cast<std::size_t>(blocked_senders.front()->tag);
      if (wants > room) break;
      room -= wants;
      out.push_back(blocked_senders.pop_front());
    }
  }

  // Without mu: resumes a sender taken by pop_sender_with_room.
  static void resume_sender(WaitQueue::Ptr w) {
    WaitQueue::resume(std::move(w));
  }
};
}  // namespace detail

// Values taken from a channel or bound for one in batches: a vector read from the front whose
// storage is kept when it empties, so that once warm a batch costs no allocation (a std::deque
// of large values allocates a block per value).
template <class T>
class Batch {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  void push_back(T value) { items_.push_back(std::move(value)); }
  // Drops the first value (usually moved from already).
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }
  T take_front() {
    T value = std::move(items_[head_]);
    pop_front();
    return value;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

// A channel holding up to `capacity` values (at least 1).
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
  ~Sender() { release(); }

  // Waits for room, then queues `value`. Fails with closed once the receiver has closed.
  Task<Result<void, SendError>> send(T value) const { return send_impl(*this, std::move(value)); }
  // Queues every value of `values` in order, waiting for room as send() does. While it waits
  // it asks for room for half the channel (or for the rest, if less), so a large batch goes in
  // with a few wakes of each side instead of one per value. Each side is woken as a
  // continuation of the other: on a runtime thread it runs once the waking handler returns, on
  // the same thread, so producer and consumer take turns without waking threads for each other.
  // Fails with closed once the receiver has closed; the values not queued by then are dropped.
  Task<Result<void, SendError>> send_many(std::vector<T> values) const {
    return send_many_impl(*this, std::move(values));
  }
  // As send(), ending with SendError::cancelled (the value dropped) if `token` is cancelled
  // before the value is queued.
  Task<Result<void, SendError>> send(T value, CancellationToken token) const {
    return send_until(*this, std::move(value), std::move(token));
  }
  Result<void, TrySendError> try_send(T value) const {
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_closed) return unexpected(TrySendError::closed);
      // Parked senders were first.
      if (s_->queue.size() >= s_->capacity || !s_->blocked_senders.empty()) {
        return unexpected(TrySendError::full);
      }
      s_->queue.push_back(std::move(value));
      wake = s_->receiver.pop_front();
    }
    rt::detail::WaitQueue::resume(std::move(wake));
    return {};
  }
  // try_send for values that can be joined, such as byte chunks: while values wait in the
  // channel, `merge(last, value)` may fold `value` into the last of them (returning true)
  // instead of taking a slot, so a reader that fell behind takes one larger value rather than
  // many. `merge` runs with the channel's lock held. On a runtime thread a parked receiver runs
  // once the caller's handler returns, on the same thread. `value` is moved from only when it
  // was queued or merged; on full or closed it is left as it was.
  template <class Merge>
  Result<void, TrySendError> try_send_merging(T& value, Merge merge) const {
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_closed) return unexpected(TrySendError::closed);
      // Parked senders were first.
      if (!s_->blocked_senders.empty()) return unexpected(TrySendError::full);
      if (!s_->queue.empty() && merge(s_->queue.back(), value)) return {};
      if (s_->queue.size() >= s_->capacity) return unexpected(TrySendError::full);
      s_->queue.push_back(std::move(value));
      wake = s_->receiver.pop_front();
    }
    detail::WaitQueue::resume(std::move(wake));
    return {};
  }
  // try_send for the first `n` values of `values` (a Batch or deque) under one lock: queues them in
  // order while there is room (none while senders are parked) and pops what it queued from
  // `values`; how many that was. Fails with closed once the receiver has closed.
  template <class Deque>
  Result<std::size_t, TrySendError> try_send_front(Deque& values, std::size_t n) const {
    std::size_t sent = 0;
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_closed) return unexpected(TrySendError::closed);
      if (!s_->blocked_senders.empty()) return sent;
      while (sent < n && s_->queue.size() < s_->capacity) {
        s_->queue.push_back(std::move(values.front()));
        values.pop_front();
        ++sent;
      }
      if (sent > 0) wake = s_->receiver.pop_front();
    }
    rt::detail::WaitQueue::resume(std::move(wake));
    return sent;
  }
  // How many values a try_send would take now (none while senders are parked); with a single
  // sender, a floor until it sends again. The capacity once the receiver has closed.
  std::size_t room() const {
    std::lock_guard lk(s_->mu);
    if (s_->receiver_closed) return s_->capacity;
    if (!s_->blocked_senders.empty()) return 0;
    return s_->capacity - s_->queue.size();
  }
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->receiver_closed;
  }
  // Completes once the receiver has closed the channel or been dropped, so a producer can stop
  // work nobody will read.
  Task<void> closed() const { return closed_impl(s_); }
  // closed() for watchers that are usually stopped first: true once closed; false, without
  // throwing, when the wait is cancelled before that.
  Task<bool> watch_closed() const { return watch_closed_impl(s_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) wake = s_->receiver.pop_front();
    }
    rt::detail::WaitQueue::resume(std::move(wake));
    s_.reset();
  }

  // Takes a Sender copy, so the channel stays open while a send is in flight.
  static Task<Result<void, SendError>> send_impl(Sender self, T value) {
    detail::State<T>& s = *self.s_;
    bool woken = false;  // a woken sender may go ahead of those still parked
    for (;;) {
      bool closed = false;
      bool sent = false;
      rt::detail::WaitQueue::Ptr wake;
      {
        std::lock_guard lk(s.mu);
        if (s.receiver_closed) {
          closed = true;
        } else if (s.queue.size() < s.capacity && (woken || s.blocked_senders.empty())) {
          s.queue.push_back(std::move(value));
          sent = true;
          wake = s.receiver.pop_front();
        }
      }
      if (closed) co_return unexpected(SendError::closed);
      if (sent) {
        rt::detail::WaitQueue::resume(std::move(wake));
        co_return Result<void, SendError>{};
      }
      auto ready = [&s] {
        return s.receiver_closed || (s.queue.size() < s.capacity && s.blocked_senders.empty());
      };
      co_await s.blocked_senders.wait(ready);
      woken = true;
    }
  }

  static Task<Result<void, SendError>> send_many_impl(Sender self, std::vector<T> values) {
    detail::State<T>& s = *self.s_;
    std::size_t next = 0;
    bool woken = false;
    if (values.empty()) {
      std::lock_guard lk(s.mu);
      if (s.receiver_closed) co_return unexpected(SendError::closed);
    }
    while (next < values.size()) {
      bool closed = false;
      rt::detail::WaitQueue::Ptr wake;
      {
        std::lock_guard lk(s.mu);
        if (s.receiver_closed) {
          closed = true;
        } else if (woken || s.blocked_senders.empty()) {
          const std::size_t before = next;
          while (next < values.size() && s.queue.size() < s.capacity) {
            s.queue.push_back(std::move(values[next++]));
          }
          if (next > before) wake = s.receiver.pop_front();
        }
      }
      if (closed) co_return unexpected(SendError::closed);
      detail::WaitQueue::resume(std::move(wake));
      if (next == values.size()) break;
      const std::size_t want = std::min<std::size_t>(
          {values.size() - next, std::max<std::size_t>(1, s.capacity / 2), INT_MAX});
      auto ready = [&s, want] {
        return s.receiver_closed ||
               (s.capacity - s.queue.size() >= want && s.blocked_senders.empty());
      };
      co_await s.blocked_senders.wait(ready, static_cast<int>(want));
      woken = true;
    }
    co_return Result<void, SendError>{};
  }

  static Task<void> closed_impl(std::shared_ptr<detail::State<T>> s) {
    auto ready = [&s] { return s->receiver_closed; };
    co_await s->close_watchers.wait(ready);
  }

  static Task<bool> watch_closed_impl(std::shared_ptr<detail::State<T>> s) {
    auto ready = [&s] { return s->receiver_closed; };
    auto [ec] = co_await s->close_watchers.wait_or_aborted(ready);
    co_return !ec;
  }

  static Task<Result<void, SendError>> send_until(Sender self, T value, CancellationToken token) {
    if (token.is_cancelled()) co_return unexpected(SendError::cancelled);
    // Only a wait races the token: a channel with room takes the value at once.
    {
      detail::State<T>& s = *self.s_;
      bool sent = false;
      rt::detail::WaitQueue::Ptr wake;
      {
        std::lock_guard lk(s.mu);
        if (s.receiver_closed) co_return unexpected(SendError::closed);
        if (s.queue.size() < s.capacity && s.blocked_senders.empty()) {
          s.queue.push_back(std::move(value));
          sent = true;
          wake = s.receiver.pop_front();
        }
      }
      if (sent) {
        rt::detail::WaitQueue::resume(std::move(wake));
        co_return Result<void, SendError>{};
      }
    }
    auto r =
        co_await until_cancelled(std::move(token), send_impl(std::move(self), std::move(value)));
    if (!r) co_return unexpected(SendError::cancelled);
    co_return std::move(*r);
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or closed once the channel is closed and drained.
  Task<Result<T, RecvError>> recv() { return recv_impl(s_); }
  // As recv(), ending with RecvError::cancelled if `token` is cancelled first.
  Task<Result<T, RecvError>> recv(CancellationToken token) {
    return recv_until(s_, std::move(token));
  }
  Result<T, TryRecvError> try_recv() {
    std::optional<T> v;
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s_->mu);
      if (s_->queue.empty()) {
        return unexpected(s_->drained_and_closed() ? TryRecvError::closed : TryRecvError::empty);
      }
      v.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      wake = s_->pop_sender_with_room();
    }
    detail::State<T>::resume_sender(std::move(wake));
    return std::move(*v);
  }

  // try_recv for up to `max` values under one lock, appended to `out` in order: how many were
  // taken (none when the channel is empty or closed and drained).
  template <class Out>
  std::size_t try_recv_many(Out& out, std::size_t max) {
    std::size_t taken = 0;
    std::vector<rt::detail::WaitQueue::Ptr> wake;
    {
      std::lock_guard lk(s_->mu);
      while (taken < max && !s_->queue.empty()) {
        out.push_back(std::move(s_->queue.front()));
        s_->queue.pop_front();
        ++taken;
      }
      if (taken > 0) s_->take_senders_with_room(wake);
    }
    rt::detail::WaitQueue::resume_all(wake);
    return taken;
  }

  // Refuses further sends (parked senders fail with closed); queued values stay receivable.
  void close() {
    if (!s_) return;
    std::vector<rt::detail::WaitQueue::Ptr> wake;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_closed) return;
      s_->receiver_closed = true;
      s_->blocked_senders.take_all(wake);
      s_->close_watchers.take_all(wake);
    }
    rt::detail::WaitQueue::resume_all(wake);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // A waiting value, or closed once drained and closed; nothing while the channel is empty.
  static std::optional<Result<T, RecvError>> take_now(detail::State<T>& s) {
    std::optional<T> v;
    rt::detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s.mu);
      if (s.queue.empty()) {
        if (s.drained_and_closed()) return Result<T, RecvError>(unexpected(RecvError::closed));
        return std::nullopt;
      }
      v.emplace(std::move(s.queue.front()));
      s.queue.pop_front();
      wake = s.pop_sender_with_room();
    }
    detail::State<T>::resume_sender(std::move(wake));
    return Result<T, RecvError>(std::move(*v));
  }

  static Task<Result<T, RecvError>> recv_impl(std::shared_ptr<detail::State<T>> s) {
    for (;;) {
      if (auto now = take_now(*s)) co_return std::move(*now);
      auto ready = [&s] { return !s->queue.empty() || s->drained_and_closed(); };
      co_await s->receiver.wait(ready);
    }
  }

  static Task<Result<T, RecvError>> recv_until(std::shared_ptr<detail::State<T>> s,
                                               CancellationToken token) {
    if (token.is_cancelled()) co_return unexpected(RecvError::cancelled);
    // A value already there is taken at once; a value sent as the token fires is taken too.
    for (;;) {
      if (auto now = take_now(*s)) co_return std::move(*now);
      auto ready = [&s] { return !s->queue.empty() || s->drained_and_closed(); };
      if (co_await token.wait_unless_cancelled(s->receiver, ready)) {
        co_return unexpected(RecvError::cancelled);
      }
    }
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ovrin::rt::mpsc
