#include "platform/runtime/time.hpp"

namespace ovrin::rt {
namespace {
// Saturates, so "sleep forever" written as Duration::max() does not overflow.
TimePoint deadline_after(Duration d) {
  TimePoint now = Clock::now();
  return d >= TimePoint::max() - now ? TimePoint::max() : now + d;
}
}  // namespace

Task<void> sleep(Duration d) { return sleep_until(deadline_after(d)); }

Task<void> sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
Task<bool> elapsed_after(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(d));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}
}  // namespace detail

Task<Result<void, Cancelled>> sleep(Duration d, CancellationToken token) {
  return sleep_until(deadline_after(d), std::move(token));
}

Task<Result<void, Cancelled>> sleep_until(TimePoint deadline, CancellationToken token) {
  return until_cancelled(std::move(token), sleep_until(deadline));
}

Interval::Interval(Duration period) : period_(period > Duration::zero() ? period : Duration(1)) {}

TimePoint Interval::next_deadline() {
  TimePoint now = Clock::now();
  TimePoint due = next_ ? *next_ : now;
  if (due < now) due += ((now - due) / period_) * period_;
  next_ = due + period_;
  return due;
}

Task<void> Interval::tick() { return sleep_until(next_deadline()); }

Task<Result<void, Cancelled>> Interval::tick(CancellationToken token) {
  return sleep_until(next_deadline(), std::move(token));
}

Interval interval(Duration period) { return Interval(period); }

}  // namespace ovrin::rt
