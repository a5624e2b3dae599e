#include "platform/runtime/cancel.hpp"

#include <algorithm>
#include <utility>

#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt {

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 8;
  detail::WaitQueue waiters{mu};
  // The armed hooks (under mu). A cancel holds hook_mu while it aborts their waits, so that a
  // hook being disarmed, whose queue may go once it is, waits for that to end.
  Hook* hooks = nullptr;
  std::mutex hook_mu;
};

void CancellationToken::Hook::parked(void* self, const detail::WaitQueue::Ptr& w) {
  auto* h = static_cast<Hook*>(self);
  {
    std::lock_guard lk(h->state->mu);
    if (h->done) return;
    if (!h->state->cancelled) {
      h->waiter = w;
      h->next = h->state->hooks;
      if (h->next) h->next->prev = h;
      h->state->hooks = h;
      return;
    }
  }
  h->queue->abort(w);  // cancelled before the hook was armed
}

void CancellationToken::Hook::disarm() {
  if (done) return;  // only the waiting frame sets it
  {
    std::lock_guard lk(state->mu);
    done = true;
    if (!waiter) return;
  }
  std::lock_guard hl(state->hook_mu);
  std::lock_guard lk(state->mu);
  if (!state->cancelled) {
    // Still on the list: a cancel takes the whole list at once.
    if (prev) {
      prev->next = next;
    } else {
      state->hooks = next;
    }
    if (next) next->prev = prev;
  }
  waiter.reset();
}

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
      std::lock_guard hl(s->hook_mu);
      Hook* hooks = nullptr;
      {
        std::lock_guard lk(s->mu);
        if (s->cancelled) continue;  // its children were cancelled with it
        s->cancelled = true;
        s->waiters.take_all(wake);
        kids.swap(s->children);
        hooks = std::exchange(s->hooks, nullptr);
      }
      for (Hook* h = hooks; h != nullptr;) {
        // Each hook stays alive until its disarm gets hook_mu, which this cancel holds.
        Hook* next = h->next;
        h->queue->abort(h->waiter);
        h = next;
      }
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
