// WaitQueue: the FIFO of parked coroutines that every runtime primitive (channels, locks, tokens,
// joins) is built on. The owner guards its own state and the queue with one std::mutex; parking
// re-checks readiness under that mutex, so no wake-up is lost. A parked wait is resumed by posting
// to its executor (never inline), and can be cancelled through its handler's cancellation slot,
// which must be emitted on that same executor (the task's strand, see spawn.hpp).
// Not a template, so the Asio machinery behind a wait is compiled once, in wait_queue.cpp.
#pragma once

#include "platform/runtime/asio.hpp"

namespace ovrin::rt::detail {

struct Waiter {
  Waiter(asio::any_completion_handler<void(boost::system::error_code)> h, asio::any_io_executor ex,
         asio::cancellation_slot s, int t)
      : handler(std::move(h)), executor(std::move(ex)), slot(s), tag(t) {}

  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  int tag;  // what the waiter asks for, in the owner's terms (AsyncRwLock: 1 for a writer)
  // Guarded by the owner's mutex.
  bool queued = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos{};
};

class WaitQueue {
 public:
  using Ptr = std::shared_ptr<Waiter>;
  // Runs with the mutex held after a queued waiter was cancelled; appends the waiters that may
  // proceed now that it is gone (a reader queued behind a cancelled writer, say).
  using AfterCancel = std::function<void(std::vector<Ptr>&)>;

  explicit WaitQueue(std::mutex& mu, AfterCancel after_cancel = {});
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // The members below require the owner's mutex to be held.
  bool empty() const noexcept { return list_.empty(); }
  std::size_t size() const noexcept { return list_.size(); }
  const Ptr& front() const noexcept { return list_.front(); }
  Ptr pop_front();
  void take_all(std::vector<Ptr>& out);

  // Awaitable: parks the calling coroutine until a notifier resumes it, unless `ready()` -- called
  // with the mutex held when the wait starts -- returns true. Throws operation_aborted if
  // cancelled while parked. `ready` must live until the wait ends (a local of the waiting frame).
  template <class Ready>
  asio::awaitable<void> wait(Ready& ready, int tag = 0) {
    return wait_erased(&call<Ready>, &ready, tag);
  }
  // wait() that gives operation_aborted instead of throwing it, for waits whose cancellation is
  // part of the normal path (the losing side of a race). With `parked`, for a wait that abort()
  // may also end: once the waiter is queued, `parked(parked_ctx, waiter)` runs (mutex
  // released), before the wait can resume.
  using ParkedFn = void (*)(void* ctx, const Ptr& waiter);
  template <class Ready>
  asio::awaitable<std::tuple<boost::system::error_code>> wait_or_aborted(
      Ready& ready, ParkedFn parked = nullptr, void* parked_ctx = nullptr) {
    return wait_erased_ec(&call<Ready>, &ready, parked, parked_ctx);
  }

  // Ends a queued wait with operation_aborted, as cancelling it through its slot does, but from
  // any thread; nothing once it was resumed. Call without holding the mutex.
  void abort(const Ptr& w);

  // Resumes a waiter taken from the queue. Call without holding the mutex.
  static void resume(Ptr w, boost::system::error_code ec = {});
  static void resume_all(std::vector<Ptr>& ws);

 private:
  using ReadyFn = bool (*)(void*);
  struct CancelHandler;

  struct Initiation;
  template <class Ready>
  static bool call(void* r) {
    return (*static_cast<Ready*>(r))();
  }
  asio::awaitable<void> wait_erased(ReadyFn ready, void* ctx, int tag);
  asio::awaitable<std::tuple<boost::system::error_code>> wait_erased_ec(ReadyFn ready, void* ctx,
                                                                        ParkedFn parked,
                                                                        void* parked_ctx);
  // True when the waiter was queued; false when ready() held and it was resumed at once.
  bool park(Ptr w, ReadyFn ready, void* ctx);

  std::mutex& mu_;
  AfterCancel after_cancel_;
  std::list<Ptr> list_;
};

}  // namespace ovrin::rt::detail
