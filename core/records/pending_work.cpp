/*
 * Computes the milliseconds an external task has left before its timeout.
 */
#include "core/records/pending_work.hpp"

#include <chrono>

namespace ovrin::code {

uint64_t ExternalTask::remaining_ms(time::SteadyTime now) const {
  if (!created_at) return timeout_ms;
  uint64_t elapsed = 0;
  // A clock reading before creation counts as no time passed, which avoids unsigned wraparound.
  if (now > *created_at) {
    elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<time::Millis>(now - *created_at).count());
  }
  return elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
}

}  // namespace ovrin::code
