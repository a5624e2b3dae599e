#include "platform/runtime/wait_queue.hpp"

#include <cassert>

namespace ovrin::rt::detail {

struct WaitQueue::CancelHandler {
  CancelHandler(WaitQueue* q, Ptr w) : queue(q), waiter(std::move(w)) {}

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    queue->abort(waiter);
  }

  WaitQueue* queue;
  Ptr waiter;
};

WaitQueue::WaitQueue(std::mutex& mu, AfterCancel after_cancel)
    : mu_(mu), after_cancel_(std::move(after_cancel)) {}

WaitQueue::~WaitQueue() {
  assert(list_.empty() && "a primitive was destroyed while coroutines wait on it");
}

WaitQueue::Ptr WaitQueue::pop_front() {
  if (list_.empty()) return nullptr;
  Ptr w = std::move(list_.front());
  list_.pop_front();
  w->queued = false;
  return w;
}

void WaitQueue::take_all(std::vector<Ptr>& out) {
  while (!list_.empty()) out.push_back(pop_front());
}

void WaitQueue::abort(const Ptr& w) {
  std::vector<Ptr> unblocked;
  {
    std::lock_guard lk(mu_);
    if (!w->queued) return;  // already resumed; its completion is on its way
    list_.erase(w->pos);
    w->queued = false;
    if (after_cancel_) after_cancel_(unblocked);
  }
  resume(w, asio::error::operation_aborted);
  resume_all(unblocked);
}

struct WaitQueue::Initiation {
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
    // Built in place: Asio 1.81's any_completion_handler move-assignment recurses forever.
    auto w = std::make_shared<Waiter>(
        asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)),
        std::move(ex), slot, tag);
    if (queue->park(w, ready, ctx) && parked) parked(parked_ctx, w);
  }

  WaitQueue* queue;
  ReadyFn ready;
  void* ctx;
  int tag;
  ParkedFn parked = nullptr;
  void* parked_ctx = nullptr;
};

asio::awaitable<void> WaitQueue::wait_erased(ReadyFn ready, void* ctx, int tag) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      Initiation{this, ready, ctx, tag}, asio::use_awaitable);
}

asio::awaitable<std::tuple<boost::system::error_code>> WaitQueue::wait_erased_ec(
    ReadyFn ready, void* ctx, ParkedFn parked, void* parked_ctx) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      Initiation{this, ready, ctx, 0, parked, parked_ctx}, token);
}

bool WaitQueue::park(Ptr w, ReadyFn ready, void* ctx) {
  {
    std::lock_guard lk(mu_);
    if (!ready(ctx)) {
      w->queued = true;
      w->pos = list_.insert(list_.end(), w);
      if (w->slot.is_connected()) w->slot.emplace<CancelHandler>(this, w);
      return true;
    }
  }
  w->slot = {};  // never connected: nothing to clear on completion
  resume(std::move(w));
  return false;
}

void WaitQueue::resume(Ptr w, boost::system::error_code ec) {
  if (!w) return;
  asio::any_io_executor ex = w->executor;
  // From a worker the waiter runs on that worker once the notifier's handler returns, without
  // waking another thread; from any other thread this wakes a worker.
  asio::defer(ex, [w = std::move(w), ec]() mutable {
    // Runs on the waiter's executor, so it cannot race the slot's emitter.
    w->slot.clear();
    auto handler = std::move(w->handler);
    w.reset();
    std::move(handler)(ec);
  });
}

void WaitQueue::resume_all(std::vector<Ptr>& ws) {
  for (auto& w : ws) resume(std::move(w));
  ws.clear();
}

}  // namespace ovrin::rt::detail
