// Fuzz target for the Anthropic stream processor and the event framer under it (see
// stream_fuzz.hpp); nothing is produced after the processor finished.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "tests/fuzz/stream_fuzz.hpp"

namespace {

using ovrin::code::AnthropicStreamProcessor;
using ovrin::fuzz::check;
using ovrin::fuzz::StreamRun;

StreamRun run(const std::vector<std::string_view>& pieces, size_t limit) {
  const AnthropicStreamProcessor::TimePoint start{};
  AnthropicStreamProcessor p("anthropic", "fuzz-model", "https://fuzz.test/v1/messages", start,
                             limit);
  StreamRun r;
  for (std::string_view piece : pieces) {
    const bool finished = p.finished();
    const size_t before = r.events.size();
    p.feed(piece, start, r.events);
    check(!finished || r.events.size() == before);
    if (!finished) r.most_kept = std::max(r.most_kept, p.kept_bytes());
  }
  return r;
}

}  // namespace

OVRIN_STREAM_FUZZER(run, AnthropicStreamProcessor::kDefaultMaxBytes)
