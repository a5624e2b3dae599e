// Whole-stream time and CPU of the provider clients against `curl -sN` reading the same stream
// to /dev/null, in the same run: the fake provider server streams 20,000 small text deltas
// over loopback, each event in a chunk of its own. Each line shows medians over the rounds and
// the ratios client / curl. Usage: llm_stream_bench [deltas] [rounds]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "core/llm/openai.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/spawn.hpp"
#include "tests/fixtures/fake_provider.hpp"

// The process environment, handed to posix_spawnp so curl runs with the same variables as the
// benchmark.
extern char** environ;

namespace {

using ovrin::json::Value;
using Clock = std::chrono::steady_clock;

// One timed stream: wall-clock milliseconds from start to end, and the CPU milliseconds spent on
// it.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Adds user and system time, with seconds scaled up by 1e3 and microseconds scaled down by 1e3.
// For example, 1 s 500,000 µs of user time plus 0 s 250,000 µs of system time gives 1750 ms.
double cpu_ms(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Takes the vector by value, so sorting leaves the caller's series in round order. With an even
// count it returns the upper middle value, for example index 2 of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fake provider's script: one step asking it to generate `deltas` text deltas of "tok " in the
// given wire format.
Value generate(const char* format, int deltas) {
  return Value::array({Value::object(
      {{"generate", Value::object({{"format", format}, {"deltas", deltas}, {"text", "tok "}})}})});
}

// curl reading the stream to /dev/null; its CPU from the child's own usage.
Sample run_curl(const std::string& url) {
  // -N turns off curl's output buffering so it consumes events as they arrive, -s silences
  // progress, and the body goes to /dev/null so only the transfer itself is measured.
  std::vector<std::string> argv = {"curl", "-sN", "-X", "POST", "-H",
                                   "content-type: application/json", "--data-binary", "{}",
                                   "-o", "/dev/null", url};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The clock starts before the spawn, so curl's process start-up counts in its wall time.
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run curl\n");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the child's own resource usage, so the CPU figure covers curl alone and none of
  // this process.
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.cpu_ms = cpu_ms(usage);
  // A curl that was signalled or exited non-zero ends the benchmark rather than recording the time
  // of a partial stream.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return s;
}

// One whole streamed call; CPU of this process (every runtime thread) over the call.
Sample run_client(const ovrin::code::LlmClient& client, int deltas) {
  using namespace ovrin;
  std::vector<code::Message> messages = {code::Message::user("go")};
  auto call = [&]() -> rt::Task<int> {
    // Opens the stream with no system prompt and no tools.
    auto rx = co_await client.complete_streaming(messages, std::nullopt, {});
    if (!rx) {
      std::fprintf(stderr, "stream failed: %s\n", rx.error().long_form().c_str());
      co_return -1;
    }
    int text = 0;
    bool done = false;
    for (;;) {
      auto item = co_await rx->recv();
      // An empty item means the channel has closed and the stream is over.
      if (!item) break;
      if (std::holds_alternative<code::StreamTextDelta>(*item)) ++text;
      if (std::holds_alternative<code::StreamDone>(*item)) done = true;
    }
    // The count stands only if Done was seen. A stream that closes without Done yields -1, and the
    // check after the call rejects it.
    co_return done ? text : -1;
  };
  rusage before{};
  rusage after{};
  // RUSAGE_SELF covers every thread of the process, so the runtime's worker threads count along
  // with this one. The difference between before and after is the call's CPU.
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  auto got = rt::block_on(call());
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  s.cpu_ms = cpu_ms(after) - cpu_ms(before);
  // Exits when block_on failed, when the stream failed (-1), or when the count is not `deltas`.
  if (!got || *got != deltas) {
    std::fprintf(stderr, "the stream did not deliver %d deltas and Done\n", deltas);
    std::exit(1);
  }
  return s;
}

// Per-client (or per-curl) samples, kept as two parallel vectors so wall and CPU get separate
// medians.
struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  void add(Sample s) {
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
  }
};

void report(const char* name, const Series& ours, const Series& curl) {
  // Each median is taken independently, so the wall and CPU figures on a line may come from
  // different rounds.
  double w = median(ours.wall), c = median(ours.cpu);
  double cw = median(curl.wall), cc = median(curl.cpu);
  // The ratios are client over curl. For example, 300 ms against 200 ms prints x1.50.
  std::printf("%-10s wall %8.1f ms  cpu %8.1f ms | curl wall %8.1f ms  cpu %8.1f ms | "
              "wall x%.2f  cpu x%.2f\n",
              name, w, c, cw, cc, w / cw, c / cc);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovrin;
  int deltas = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  testing::FakeProvider server = testing::FakeProvider::start();
  auto anthropic = code::AnthropicClient::create("k", "m").with_base_url(server.base_url());
  auto openai = code::OpenAiClient::create("k", "m").with_base_url(server.base_url());
  std::string anthropic_url = server.base_url() + "/v1/messages";
  std::string openai_url = server.base_url() + "/v1/chat/completions";

  Series a, a_curl, o, o_curl;
  // Samples from round -1 are dropped, so each series ends with exactly `rounds` entries.
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    Sample s;
    // Every request gets its own script call, so curl and the client are each served a stream
    // generated from the same script.
    server.script(generate("anthropic", deltas));
    s = run_curl(anthropic_url);
    if (round >= 0) a_curl.add(s);
    server.script(generate("anthropic", deltas));
    s = run_client(anthropic, deltas);
    if (round >= 0) a.add(s);
    server.script(generate("openai", deltas));
    s = run_curl(openai_url);
    if (round >= 0) o_curl.add(s);
    server.script(generate("openai", deltas));
    s = run_client(openai, deltas);
    if (round >= 0) o.add(s);
  }
  std::printf("%d text deltas per stream, medians of %d rounds\n", deltas, rounds);
  report("anthropic", a, a_curl);
  report("openai", o, o_curl);
  return 0;
}
