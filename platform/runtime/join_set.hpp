// JoinSet<T>: a group of spawned tasks joined in the order they finish. Destroying the set (or
// abort_all) aborts the tasks still running. The set itself is used by one task at a time; its
// tasks run concurrently on the runtime.
#pragma once

#include <unordered_map>

#include "platform/runtime/spawn.hpp"

namespace ovrin::rt {

template <class T>
class JoinSet {
 public:
  JoinSet() : state_(std::make_shared<State>()) {}
  ~JoinSet() { abort_all(); }
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  void spawn(Task<T> task) {
    std::uint64_t id;
    {
      std::lock_guard lk(state_->mu);
      id = state_->next_id++;
      state_->running.emplace(id, nullptr);  // before the task can finish and erase it
    }
    auto handle = rt::spawn(member(std::move(task), state_, id));
    std::lock_guard lk(state_->mu);
    if (auto it = state_->running.find(id); it != state_->running.end()) {
      it->second = handle.state_;
    }
  }

  // The outcome of the next task to finish, or nullopt once the set is empty.
  Task<std::optional<Result<T, JoinError>>> join_next() { return next(state_); }

  void abort_all() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::TaskCore>> cores;
    {
      std::lock_guard lk(state_->mu);
      for (auto& [id, core] : state_->running) {
        if (core) cores.push_back(core);
      }
    }
    for (auto& c : cores) detail::TaskCore::abort(c);
  }

  // Tasks not yet joined, finished or not.
  std::size_t size() const {
    std::lock_guard lk(state_->mu);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct State {
    std::mutex mu;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskCore>> running;
    std::deque<Result<T, JoinError>> finished;
    detail::WaitQueue waiters{mu};
  };

  static Task<void> member(Task<T> task, std::shared_ptr<State> s, std::uint64_t id) {
    Result<T, JoinError> r = co_await detail::capture(std::move(task));
    detail::WaitQueue::Ptr wake;
    {
      std::lock_guard lk(s->mu);
      s->running.erase(id);
      s->finished.push_back(std::move(r));
      wake = s->waiters.pop_front();
    }
    detail::WaitQueue::resume(std::move(wake));
  }

  static Task<std::optional<Result<T, JoinError>>> next(std::shared_ptr<State> s) {
    for (;;) {
      std::optional<Result<T, JoinError>> out;
      bool empty = false;
      {
        std::lock_guard lk(s->mu);
        if (!s->finished.empty()) {
          out.emplace(std::move(s->finished.front()));
          s->finished.pop_front();
        } else {
          empty = s->running.empty();
        }
      }
      if (out || empty) co_return out;
      auto ready = [&s] { return !s->finished.empty() || s->running.empty(); };
      co_await s->waiters.wait(ready);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace ovrin::rt
