/*
 * Exponential backoff with clock-mixed jitter, Retry-After parsing, and the non-generic
 * bookkeeping of a retry run. The with_retry template calls RetryRun: failed() for each retryable
 * outcome, wait() for the delay it returns, succeeded() on a value, and exhausted() once failed()
 * returns nothing. A run keeps the status and body of the latest failure for the final error.
 */
#include "core/llm/retry.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/llm/http.hpp"
#include "lane/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

std::chrono::milliseconds backoff_delay(const RetryConfig& config, uint32_t n, time::UtcTime now) {
  // The exponent stops at 10, so the factor is at most 1024 and the shift cannot overflow.
  const uint32_t exponent = n < 10 ? n : 10;
  const uint64_t factor = uint64_t{1} << exponent;
  // If initial_delay_ms * factor would overflow, the base saturates at the uint64 maximum and the
  // cap below brings it down.
  uint64_t base = config.initial_delay_ms > std::numeric_limits<uint64_t>::max() / factor
                      ? std::numeric_limits<uint64_t>::max()
                      : config.initial_delay_ms * factor;
  if (base > config.max_delay_ms) base = config.max_delay_ms;
  // For bases 0 to 3, quarter is 0, so the jitter formula would give the base anyway.
  if (base < 4) return std::chrono::milliseconds(base);

  const uint64_t quarter = base / 4;
  const int64_t since_epoch = time::unix_nanos(now);
  // Only the sub-second part is used, so the value is in 0..999999999; a time before the epoch
  // counts as 0.
  const uint64_t nanos = since_epoch < 0 ? 0 : static_cast<uint64_t>(since_epoch % 1'000'000'000);
  const uint64_t mix = (uint64_t{n} * 0x517cc1b727220a95ULL) ^ nanos;
  // The result lies in [base - quarter, base + quarter]. With base 1000 and n = 0, mix is the
  // nanos: 500 gives 750 + 500 = 1250, and 501 wraps to 750.
  const uint64_t delay = base - quarter + mix % (2 * quarter + 1);
  // Delays past what a duration can hold only occur with absurd settings; cap them there.
  constexpr uint64_t kMaxMillis =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
  return std::chrono::milliseconds(static_cast<int64_t>(delay < kMaxMillis ? delay : kMaxMillis));
}

std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = text::trim(*value);
  // from_chars does not accept a leading '+', so one '+' is stripped by hand; a second sign after
  // it is rejected.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Written as a negation so that NaN, which fails every comparison, is rejected; "inf" fails the
  // upper bound.
  if (!(secs > 0.0 && secs <= 300.0)) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(secs * 1e9));
}

std::string short_duration(std::chrono::nanoseconds d) { return lane::duration_debug(d); }

namespace detail {

RetryRun::RetryRun(RetryConfig config, RetryEnv env)
    : config_(std::move(config)), env_(std::move(env)) {
  // A caller may pass a RetryEnv whose clock was explicitly reset to null.
  if (!env_.clock) env_.clock = time::SystemClock::shared();
}

void RetryRun::succeeded(uint32_t n) const {
  if (n > 0) {
    OVRIN_INFO(kRetryLogTarget, "LLM API request succeeded after {} retries", n);
  }
}

// The status and body are stored before the last-attempt check, so exhausted() reports the final
// failure. A Retry-After delay is used as given, with no max_delay_ms cap. The widening to uint64
// keeps max_retries + 1 from wrapping.
std::optional<std::chrono::nanoseconds> RetryRun::failed(uint32_t n, AttemptRetryable outcome) {
  last_status_ = outcome.status;
  last_body_ = std::move(outcome.body);
  if (n >= config_.max_retries) return std::nullopt;
  std::chrono::nanoseconds delay =
      outcome.retry_after
          ? *outcome.retry_after
          : std::chrono::nanoseconds(backoff_delay(config_, n, env_.clock->now_utc()));
  OVRIN_WARN(kRetryLogTarget, "LLM API request failed with {} (attempt {}/{}), retrying in {}",
             status_display(outcome.status), n + 1, uint64_t{config_.max_retries} + 1,
             short_duration(delay));
  return delay;
}

GeneralError RetryRun::exhausted() const {
  return GeneralError(fmt::format(
      "LLM API request failed after {} attempts. Last status: {} Body: {}",
      uint64_t{config_.max_retries} + 1, status_display(last_status_.value_or(500)), last_body_));
}

rt::Task<void> RetryRun::wait(std::chrono::nanoseconds delay) const {
  // An injected sleeper replaces the runtime timer, which lets tests record waits without waiting.
  if (env_.sleep) {
    co_await env_.sleep(delay);
  } else {
    co_await rt::sleep(delay);
  }
}

}  // namespace detail
}  // namespace ovrin::code
