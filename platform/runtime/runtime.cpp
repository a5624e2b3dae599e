#include "platform/runtime/runtime.hpp"

#include <algorithm>

#include "platform/runtime/once_slot.hpp"

namespace ovrin::rt {
namespace {
constinit detail::OnceSlot<Runtime> g_runtime;
}  // namespace

Runtime::Runtime(std::size_t workers, BlockingPool::Options blocking)
    : io_(static_cast<int>(workers)),
      keep_running_(asio::make_work_guard(io_)),
      pool_(std::move(blocking)) {
  workers_.reserve(workers);
}

// Only reached when a build fails part-way: stop the workers already started, then tear down.
Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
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
          detail::start_thread(options.start_thread, [io = &rt->io_] { worker_main(*io); }));
    }
    return rt.release();
  } catch (const std::exception& e) {
    throw RuntimeBuildError(std::string("creating the async runtime failed: ") + e.what());
  }
}

void Runtime::worker_main(asio::io_context& io) {
  detail::enter_runtime_thread(ThreadRole::worker);
  for (;;) {
    try {
      io.run();
      return;  // stopped: only a failed build does that
    } catch (...) {
      // A raw handler threw (spawned tasks never do); the worker keeps serving.
    }
  }
}

}  // namespace ovrin::rt
