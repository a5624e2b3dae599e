#include "platform/runtime/cancel.hpp"

#include <algorithm>

#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt {

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 8;
  detail::WaitQueue waiters{mu};
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lk(state_->mu);
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    auto& kids = state_->children;
    if (kids.size() >= state_->prune_at) {
      // Short-lived children must not pile up under a long-lived parent.
      std::erase_if(kids, [](const std::weak_ptr<State>& k) { return k.expired(); });
      state_->prune_at = std::max<std::size_t>(8, 2 * kids.size());
    }
    kids.push_back(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  // Iterative, so a deep chain of children cannot exhaust the stack.
  std::vector<std::shared_ptr<State>> pending{state_};
  std::vector<detail::WaitQueue::Ptr> wake;
  while (!pending.empty()) {
    std::shared_ptr<State> s = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(s->mu);
      if (s->cancelled) continue;  // its children were cancelled with it
      s->cancelled = true;
      s->waiters.take_all(wake);
      kids.swap(s->children);
    }
    detail::WaitQueue::resume_all(wake);
    for (auto& k : kids) {
      if (auto c = k.lock()) pending.push_back(std::move(c));
    }
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

Task<void> CancellationToken::cancelled() const { return wait(state_); }

Task<void> CancellationToken::wait(std::shared_ptr<State> state) {
  auto ready = [&state] { return state->cancelled; };
  co_await state->waiters.wait(ready);
}

Task<bool> CancellationToken::fired() const { return wait_fired(state_); }

Task<bool> CancellationToken::wait_fired(std::shared_ptr<State> state) {
  auto ready = [&state] { return state->cancelled; };
  auto [ec] = co_await state->waiters.wait_or_aborted(ready);
  co_return !ec;
}

}  // namespace ovrin::rt
