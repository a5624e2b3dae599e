// The driver shared by the provider stream fuzz targets. The input is cut into the chunks of a
// body: one length byte (1 to 64), then that many bytes, the last chunk whatever is left. The
// body, so cut, must give the same items as in one piece, with at most one Done and that one
// last; with a small limit, what the processor keeps must not grow with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/llm_response.hpp"
#include "platform/log/log.hpp"

namespace ovrin::fuzz {

struct StreamRun {
  std::vector<code::StreamEvent> events;
  std::size_t most_kept = 0;  // the most the processor held before it ended
};

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline std::vector<std::string_view> chunks(const uint8_t* data, std::size_t size) {
  std::vector<std::string_view> out;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t len = static_cast<uint8_t>(rest.front()) % 64 + 1;
    rest.remove_prefix(1);
    out.push_back(rest.substr(0, len));
    rest.remove_prefix(out.back().size());
  }
  return out;
}

inline void quiet_logs() {
  log::set_sink([](const log::Event&) {});
}

// `run(pieces, limit)` feeds one processor and returns its StreamRun.
template <class Run>
void fuzz_stream(const uint8_t* data, std::size_t size, std::size_t default_limit, Run run) {
  constexpr std::size_t kSmallLimit = 1024;
  const std::vector<std::string_view> pieces = chunks(data, size);
  std::string whole;
  for (std::string_view p : pieces) whole.append(p);
  const StreamRun chunked = run(pieces, default_limit);
  std::size_t dones = 0;
  for (const code::StreamEvent& e : chunked.events) {
    dones += std::holds_alternative<code::StreamEvent::Done>(e);
  }
  check(dones <= 1);
  check(dones == 0 || std::holds_alternative<code::StreamEvent::Done>(chunked.events.back()));
  check(chunked.events == run(std::vector<std::string_view>{whole}, default_limit).events);
  // The input may be far larger than this: what is kept does not grow with it.
  check(run(pieces, kSmallLimit).most_kept <= 8 * kSmallLimit);
}

}  // namespace ovrin::fuzz

// The libFuzzer entry points of a stream target over `run` and the processor's default limit.
#define OVRIN_STREAM_FUZZER(run, default_limit)                                  \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                         \
    ::ovrin::fuzz::quiet_logs();                                               \
    return 0;                                                                  \
  }                                                                            \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) { \
    ::ovrin::fuzz::fuzz_stream(data, size, default_limit, run);                \
    return 0;                                                                  \
  }
