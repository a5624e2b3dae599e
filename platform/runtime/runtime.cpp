#include "platform/runtime/runtime.hpp"

#include <algorithm>

#include "platform/runtime/once_slot.hpp"

namespace ovrin::rt {
namespace {
constinit detail::OnceSlot<Runtime> g_runtime;
}  // namespace

Runtime::Runtime(std::size_t workers, BlockingPool::Options blocking)
    // One thread at a time runs the event loop: the worker that holds it.
    : io_(1),
      keep_running_(asio::make_work_guard(io_)),
      scheduler_(io_, workers),
      pool_(std::move(blocking)) {
  workers_.reserve(workers);
}

// Only reached when a build fails part-way: stop the workers already started, then tear down.
Runtime::~Runtime() {
  keep_running_.reset();
  scheduler_.stop();
  for (auto& t : workers_) t.join();
}

Runtime& Runtime::get() {
  return g_runtime.get([] { return build(Options{}); });
}

Runtime* Runtime::peek() noexcept { return g_runtime.peek(); }

Runtime* Runtime::build(Options options) {
  std::size_t workers = options.workers;
  if (workers == 0) workers = 2 * std::max(1u, std::thread::hardware_concurrency());
  try {
    std::unique_ptr<Runtime, void (*)(Runtime*)> rt(new Runtime(workers, options.blocking),
                                                    [](Runtime* r) { delete r; });
    for (std::size_t i = 0; i < workers; ++i) {
      rt->workers_.push_back(
          detail::start_thread(options.start_thread,
                               [s = &rt->scheduler_, i] { worker_main(*s, i); }));
    }
    return rt.release();
  } catch (const std::exception& e) {
    throw RuntimeBuildError(std::string("creating the async runtime failed: ") + e.what());
  }
}

void Runtime::worker_main(Scheduler& scheduler, std::size_t index) {
  detail::enter_runtime_thread(ThreadRole::worker);
  scheduler.run_worker(index);  // returns once stopped: only a failed build does that
}

}  // namespace ovrin::rt
