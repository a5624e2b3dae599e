// The bounded in-memory record of commands that failed for good, oldest first; a full queue
// drops its oldest letter. Thread-safe (an async mutex over the letters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/codec_extras.hpp"
#include "platform/json/schema.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/task.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::lane {

struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;
  uint32_t attempts = 0;
  time::UtcTime failed_at{};

  bool operator==(const DeadLetter&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = DeadLetter;
    return record<R>("DeadLetter", field("command_id", &R::command_id),
                     field("command_type", &R::command_type), field("lane_id", &R::lane_id),
                     field("error", &R::error), field("attempts", &R::attempts),
                     field("failed_at", &R::failed_at));
  }
};

class DeadLetterQueue {
 public:
  explicit DeadLetterQueue(std::size_t max_size) : max_size_(max_size) {}

  // A max_size of 0 keeps one letter, the newest.
  rt::Task<void> add(DeadLetter letter);
  rt::Task<std::vector<DeadLetter>> list();
  rt::Task<std::size_t> len();

 private:
  rt::AsyncMutex mu_;
  std::deque<DeadLetter> letters_;
  const std::size_t max_size_;
};

using DeadLetterHandle = std::shared_ptr<DeadLetterQueue>;

}  // namespace ovrin::lane
