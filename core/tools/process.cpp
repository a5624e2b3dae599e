/*
 * Bridges to the platform collector: the limit and optional line channel pass through unchanged,
 * and a collector failure becomes the text "Internal error: " plus its description with timed_out
 * false, so callers always get a ProcessOutput.
 */
#include "core/tools/process.hpp"

#include <utility>

#include "platform/proc/collect.hpp"

namespace ovrin::code {

rt::Task<ProcessOutput> collect_process_output(
    proc::Child& child, rt::Duration limit, std::optional<rt::mpsc::Sender<std::string>> sender) {
  proc::CollectOptions options;
  options.limit = limit;
  options.lines = std::move(sender);
  auto collected = co_await proc::collect_output(child, std::move(options));
  if (!collected) {
    ProcessOutput missing{"Internal error: " + std::string(proc::to_string(collected.error())),
                          false};
    co_return missing;
  }
  ProcessOutput out{std::move(collected->text), collected->timed_out()};
  co_return out;
}

}  // namespace ovrin::code
