/*
 * An async mutex guards the letter deque, so adds and reads from different tasks do not
 * interleave.
 */
#include "lane/dead_letter.hpp"

namespace ovrin::lane {

rt::Task<void> DeadLetterQueue::add(DeadLetter letter) {
  auto lock = co_await mu_.lock();
  // The empty check is why a max_size of 0 still keeps one letter.
  if (!letters_.empty() && letters_.size() >= max_size_) letters_.pop_front();
  letters_.push_back(std::move(letter));
}

rt::Task<std::vector<DeadLetter>> DeadLetterQueue::list() {
  auto lock = co_await mu_.lock();
  co_return std::vector<DeadLetter>(letters_.begin(), letters_.end());
}

rt::Task<std::size_t> DeadLetterQueue::len() {
  auto lock = co_await mu_.lock();
  co_return letters_.size();
}

}  // namespace ovrin::lane
