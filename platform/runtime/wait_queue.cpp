#include "platform/runtime/wait_queue.hpp"

#include <cassert>

namespace ovrin::rt::detail {

struct WaitQueue::CancelHandler {
  CancelHandler(WaitQueue* q, Ptr w) : queue(q), waiter(std::move(w)) {}

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    std::vector<Ptr> unblocked;
    {
      std::lock_guard lk(queue->mu_);
      if (!waiter->queued) return;  // already resumed; its completion is on its way
      queue->list_.erase(waiter->pos);
      waiter->queued = false;
      if (queue->after_cancel_) queue->after_cancel_(unblocked);
    }
    resume(waiter, asio::error::operation_aborted);
    resume_all(unblocked);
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

struct WaitQueue::Initiation {
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
    // Built in place: Asio 1.81's any_completion_handler move-assignment recurses forever.
    auto w = std::make_shared<Waiter>(
        asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)),
        std::move(ex), slot, tag);
    queue->park(std::move(w), ready, ctx);
  }

  WaitQueue* queue;
  ReadyFn ready;
  void* ctx;
  int tag;
};

asio::awaitable<void> WaitQueue::wait_erased(ReadyFn ready, void* ctx, int tag) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      Initiation{this, ready, ctx, tag}, asio::use_awaitable);
}

asio::awaitable<std::tuple<boost::system::error_code>> WaitQueue::wait_erased_ec(ReadyFn ready,
                                                                                void* ctx) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      Initiation{this, ready, ctx, 0}, token);
}

void WaitQueue::park(Ptr w, ReadyFn ready, void* ctx) {
  {
    std::lock_guard lk(mu_);
    if (!ready(ctx)) {
      w->queued = true;
      w->pos = list_.insert(list_.end(), w);
      if (w->slot.is_connected()) w->slot.emplace<CancelHandler>(this, w);
      return;
    }
  }
  w->slot = {};  // never connected: nothing to clear on completion
  resume(std::move(w));
}

namespace {

// Waiters resumed while a resumed waiter runs on this worker: they run here, one after another,
// once it has suspended, without a trip through the scheduler's queue (each such trip may wake
// an idle worker). Bounded, so that two tasks trading values forever still give way.
struct ResumeChain {
  std::vector<std::pair<WaitQueue::Ptr, boost::system::error_code>> pending;
  std::size_t next = 0;
  bool running = false;
};
thread_local ResumeChain t_resume_chain;
constexpr std::size_t kMaxChainedResumes = 64;

void defer_waiter(WaitQueue::Ptr w, boost::system::error_code ec);

// On the waiter's executor, so it cannot race the slot's emitter.
void complete_waiter(WaitQueue::Ptr w, boost::system::error_code ec) {
  w->slot.clear();
  auto handler = std::move(w->handler);
  w.reset();
  std::move(handler)(ec);
}

// Ends a chain; what it did not run (the hop limit was reached, or a handler threw on its way
// out to the worker loop) goes back to the scheduler.
struct ResumeChainEnd {
  ResumeChain& chain;
  ~ResumeChainEnd() {
    chain.running = false;
    if (chain.next == chain.pending.size()) {
      chain.pending.clear();
      chain.next = 0;
      return;
    }
    auto rest = std::move(chain.pending);
    const std::size_t from = chain.next;
    chain.pending.clear();
    chain.next = 0;
    for (std::size_t i = from; i < rest.size(); ++i) {
      defer_waiter(std::move(rest[i].first), rest[i].second);
    }
  }
};

// Runs a waiter, then, when this is the outermost one on this thread, the waiters it (and they)
// resumed. Each of those goes through a dispatch to its own executor: it runs here when its
// strand is free, else it queues behind the thread that holds the strand and starts a chain
// there.
void run_resume_chain(WaitQueue::Ptr w, boost::system::error_code ec) {
  ResumeChain& chain = t_resume_chain;
  if (chain.running) {
    complete_waiter(std::move(w), ec);
    return;
  }
  chain.running = true;
  ResumeChainEnd end{chain};
  complete_waiter(std::move(w), ec);
  for (std::size_t hops = 0; chain.next < chain.pending.size() && hops < kMaxChainedResumes;
       ++hops) {
    WaitQueue::Ptr next = std::move(chain.pending[chain.next].first);
    const boost::system::error_code next_ec = chain.pending[chain.next].second;
    ++chain.next;
    asio::any_io_executor ex = next->executor;
    asio::dispatch(ex, [next = std::move(next), next_ec]() mutable {
      run_resume_chain(std::move(next), next_ec);
    });
  }
}

void defer_waiter(WaitQueue::Ptr w, boost::system::error_code ec) {
  asio::any_io_executor ex = w->executor;
  asio::defer(ex, [w = std::move(w), ec]() mutable { run_resume_chain(std::move(w), ec); });
}

}  // namespace

void WaitQueue::resume(Ptr w, boost::system::error_code ec) {
  if (!w) return;
  ResumeChain& chain = t_resume_chain;
  if (chain.running) {
    // Inside a resumed waiter on this worker: it runs next, once that one has suspended.
    chain.pending.emplace_back(std::move(w), ec);
    return;
  }
  // Deferred, not posted: from a runtime thread the waiter runs on that thread once the
  // notifier's handler returns, rather than waking an idle thread for every hand-over. The
  // scheduler still wakes another thread when more work queues up behind it; from any other
  // thread this is a post.
  defer_waiter(std::move(w), ec);
}

void WaitQueue::resume_all(std::vector<Ptr>& ws) {
  for (auto& w : ws) resume(std::move(w));
  ws.clear();
}

}  // namespace ovrin::rt::detail
