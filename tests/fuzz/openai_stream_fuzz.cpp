// Fuzz target for the OpenAI-compatible stream processor and the event framer under it (see
// stream_fuzz.hpp); nothing is produced after the processor ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/llm/openai.hpp"
#include "tests/fuzz/stream_fuzz.hpp"

namespace {

using ovrin::code::OpenAiStreamProcessor;
using ovrin::fuzz::check;
using ovrin::fuzz::StreamRun;

StreamRun run(const std::vector<std::string_view>& pieces, size_t limit) {
  auto clock = std::make_shared<ovrin::time::FakeClock>();
  OpenAiStreamProcessor p({"openai", "fuzz-model", "https://fuzz.test/v1/chat/completions",
                           clock->now_steady(), clock, limit});
  StreamRun r;
  for (std::string_view piece : pieces) {
    const bool ended = p.ended();
    const size_t before = r.events.size();
    p.feed(piece, r.events);
    check(!ended || r.events.size() == before);
    if (!ended) r.most_kept = std::max(r.most_kept, p.kept_bytes());
  }
  p.finish(r.events);
  check(p.ended());
  return r;
}

}  // namespace

OVRIN_STREAM_FUZZER(run, OpenAiStreamProcessor::kDefaultMaxBytes)
