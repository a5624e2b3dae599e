#include "platform/runtime/task.hpp"

namespace ovrin::rt {

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  // Deferred: behind the work already queued, without waking an idle worker for it.
  co_await asio::defer(ex, asio::use_awaitable);
}

namespace detail {

Task<void> race(Task<void> op, Task<bool> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                              asio::co_spawn(ex, std::move(stop), asio::deferred));
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::exception_ptr op_error = std::get<1>(outcome);
  const bool stopped = !std::get<2>(outcome) && std::get<3>(outcome);
  // op completed (its value is stored), or stop fired and op was cut short.
  if (!op_error || stopped) co_return;
  std::rethrow_exception(op_error);
}

}  // namespace detail

}  // namespace ovrin::rt
