// The one retry routine of every provider request path: attempts are repeated on the statuses
// the RetryConfig lists, waiting the Retry-After duration or an exponential backoff with
// clock-based jitter between them. A run lives inside its caller's task; dropping or aborting
// that task abandons the attempt in flight or the wait. The helpers are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/config/llm_config.hpp"
#include "core/records/error.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/task.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::code {

inline constexpr std::string_view kRetryLogTarget = "ovrin_code_core::retry";

// The error of a call whose caller cancelled it.
inline constexpr std::string_view kLlmRequestCancelled = "LLM request cancelled";

// What one attempt reports to with_retry.
template <class T>
struct AttemptSuccess {
  T value;
};
struct AttemptRetryable {
  uint16_t status = 500;  // after the status rule (effective_status)
  std::string body;
  std::optional<std::chrono::nanoseconds> retry_after;
};
struct AttemptFatal {
  GeneralError error;
};
template <class T>
using AttemptOutcome = std::variant<AttemptSuccess<T>, AttemptRetryable, AttemptFatal>;

// The seams of a run: the wall clock of the jitter and the wait between attempts.
struct RetryEnv {
  std::shared_ptr<const time::Clock> clock = time::SystemClock::shared();
  std::function<rt::Task<void>(std::chrono::nanoseconds)> sleep;  // empty: the runtime's timer
};

// Backoff before the attempt after attempt `n` (counted from 0): initial_delay_ms * 2^min(n,10),
// saturating, capped at max_delay_ms, then moved by up to a quarter either way by a jitter mixed
// from `n` and the sub-second nanoseconds of `now`. Below 4 ms there is no jitter.
std::chrono::milliseconds backoff_delay(const RetryConfig& config, uint32_t n, time::UtcTime now);

// A Retry-After value in seconds ("2", " 2 ", "2.5", "1e2"): a number above 0 and at most 300,
// rounded to the nanosecond. Anything else (an HTTP date, 0, negative, above 300): nothing.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value);

// "1.234s", "2s", "750ms", "12µs", "7ns".
std::string short_duration(std::chrono::nanoseconds d);

namespace detail {

// The non-generic part of a run: bookkeeping, log lines and waits.
class RetryRun {
 public:
  RetryRun(RetryConfig config, RetryEnv env);

  uint32_t max_retries() const { return config_.max_retries; }
  void succeeded(uint32_t n) const;
  // Records the failure; the delay to wait before the next attempt, or nothing when attempt
  // `n` was the last one.
  std::optional<std::chrono::nanoseconds> failed(uint32_t n, AttemptRetryable outcome);
  GeneralError exhausted() const;
  rt::Task<void> wait(std::chrono::nanoseconds delay) const;

 private:
  RetryConfig config_;
  RetryEnv env_;
  std::optional<uint16_t> last_status_;
  std::string last_body_;
};

}  // namespace detail

// Runs `attempt` (a callable returning rt::Task<AttemptOutcome<T>>) up to max_retries + 1 times.
// Success gives the value; Fatal ends the run with its error at once; after the last Retryable
// the error is "LLM API request failed after N attempts. Last status: S Body: B". Whatever the
// attempt needs is built once by the caller and lent to each call of it.
template <class T, class Attempt>
rt::Task<Result<T, GeneralError>> with_retry(RetryConfig config, Attempt attempt,
                                             RetryEnv env = {}) {
  detail::RetryRun run(std::move(config), std::move(env));
  for (uint32_t n = 0;; ++n) {
    AttemptOutcome<T> outcome = co_await attempt();
    if (auto* ok = std::get_if<AttemptSuccess<T>>(&outcome)) {
      run.succeeded(n);
      co_return std::move(ok->value);
    }
    if (auto* fatal = std::get_if<AttemptFatal>(&outcome)) {
      co_return unexpected(std::move(fatal->error));
    }
    std::optional<std::chrono::nanoseconds> delay =
        run.failed(n, std::move(std::get<AttemptRetryable>(outcome)));
    if (!delay) co_return unexpected(run.exhausted());
    co_await run.wait(*delay);
  }
}

// with_retry for a call its caller may cancel: with `cancel` cancelled, before the first
// attempt, during one or between two, it ends at once with kLlmRequestCancelled and sends
// nothing more. Without a token, exactly with_retry.
template <class T, class Attempt>
rt::Task<Result<T, GeneralError>> with_retry_until_cancelled(RetryConfig config, Attempt attempt,
                                                             RetryEnv env,
                                                             std::optional<rt::CancellationToken> cancel) {
  if (!cancel) {
    co_return co_await with_retry<T>(std::move(config), std::move(attempt), std::move(env));
  }
  auto r = co_await rt::until_cancelled(
      *cancel, with_retry<T>(std::move(config), std::move(attempt), std::move(env)));
  // An attempt that the cancel broke off fails the same way.
  if (!r || (!*r && cancel->is_cancelled())) {
    co_return unexpected(GeneralError(std::string(kLlmRequestCancelled)));
  }
  co_return std::move(*r);
}

}  // namespace ovrin::code
