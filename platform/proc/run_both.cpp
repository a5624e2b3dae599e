/*
 * Runs two void tasks at once as a parallel group on the caller's executor. wait_for_all lets both
 * finish even if one throws, then rethrows an exception, checking the first task before the
 * second.
 */
#include "platform/proc/run_both.hpp"

namespace ovrin::proc::detail {

rt::Task<void> run_both(rt::Task<void> a, rt::Task<void> b) {
  namespace asio = rt::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::deferred),
          asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (a_error) std::rethrow_exception(a_error);
  if (b_error) std::rethrow_exception(b_error);
}

}  // namespace ovrin::proc::detail
