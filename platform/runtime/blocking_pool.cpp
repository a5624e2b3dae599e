#include "platform/runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace ovrin::rt {

struct BlockingPool::Shared {
  explicit Shared(Options o) : options(std::move(o)) {}
  const Options options;
  std::mutex mu;
  std::condition_variable wake;    // a sleeper was claimed for a job, or the pool stops
  std::condition_variable exited;  // a thread exited
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;      // sleeping threads not yet claimed by a submit
  std::size_t notified = 0;  // claims not yet picked up by a sleeper
  bool stopping = false;
};

BlockingPool::BlockingPool(Options options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(shared_->mu);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->exited.wait(lk, [this] { return shared_->threads == 0; });
}

Result<void, std::string> BlockingPool::submit(Job job) {
  Shared& s = *shared_;
  std::lock_guard lk(s.mu);
  s.jobs.push_back(std::move(job));
  if (s.idle > 0) {
    --s.idle;
    ++s.notified;
    s.wake.notify_one();
    return {};
  }
  if (s.threads >= s.options.max_threads) return {};  // a busy thread takes it when done
  ++s.threads;
  try {
    detail::start_thread(s.options.start_thread, [shared = shared_] {
      thread_main(shared);
    }).detach();
  } catch (const std::exception& e) {
    --s.threads;
    if (s.threads == 0) {
      // Nobody would ever run it.
      s.jobs.pop_back();
      return unexpected(std::string("starting a blocking-pool thread failed: ") + e.what());
    }
  }
  return {};
}

void BlockingPool::thread_main(std::shared_ptr<Shared> shared) {
  detail::enter_runtime_thread(ThreadRole::blocking);
  Shared& s = *shared;
  std::unique_lock lk(s.mu);
  for (;;) {
    while (!s.jobs.empty()) {
      Job job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; this only keeps the thread alive.
      }
      job = Job();
      lk.lock();
    }
    if (s.stopping) break;
    ++s.idle;
    bool claimed =
        s.wake.wait_for(lk, s.options.keep_alive, [&s] { return s.notified > 0 || s.stopping; });
    if (claimed && s.notified > 0) {
      --s.notified;  // the submitter already took us off `idle`
      continue;
    }
    --s.idle;
    if (!s.stopping && !s.jobs.empty()) continue;
    break;  // idle for too long, or stopping
  }
  --s.threads;
  s.exited.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(shared_->mu);
  return shared_->threads;
}

std::size_t BlockingPool::max_threads() const noexcept { return shared_->options.max_threads; }

}  // namespace ovrin::rt
