// How soon a cancelled send returns, at each step of a streamed model call: from the cancel to
// the return of Session::send, against the fake provider over loopback. The bar is 100 ms at
// every step; each line shows the median, and the slowest, of the rounds (20 by default).
// Usage: cancel_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session/agent.hpp"
#include "core/session/cancel_test_support.hpp"
#include "core/session/session.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/spawn.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace {

using namespace ovrin;
using namespace ovrin::code;
using json::Value;
using session_testing::CancelPoints;
using session_testing::HoldingHooks;
using Clock = std::chrono::steady_clock;

// The bar is judged against each step's median only. The slowest round is printed but never
// decides the outcome.
constexpr double kBarMs = 100;

// Exits with status 1, so a failed setup or a send that was not cancelled stops the whole run
// instead of adding a bogus time to the medians.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cancel_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs the task to completion on the calling thread, and ends the bench only when the runtime
// itself reports an error. The task's own value, often a Result, is returned unchecked for the
// caller to test.
template <class T>
T block(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) die(r.error().message());
  return std::move(*r);
}

// An answer of five text deltas, cut after `chunks` events: left hanging, or reset.
Value stream_reply(int chunks, bool reset) {
  // With chunks 0 the reply stops after the head, before any event. The key chosen by `reset`
  // decides whether the connection then stays open or is reset.
  Value r = Value::object({{"generate", Value::object({{"format", "anthropic"},
                                                       {"deltas", 5},
                                                       {"text", "x"}})}});
  r.insert(reset ? "reset_after_chunks" : "hang_after_chunks", chunks);
  return r;
}

// Picks the moment round() calls cancel: Hook waits until the hook is entered, Request until the
// fake has seen a request, StreamReady and FirstItem until CancelPoints signals, and Inside leaves
// the cancel to CancelPoints at `at`.
enum class Trigger { Hook, Request, StreamReady, FirstItem, Inside };

// One printed line. `replies` is scripted into the fake provider every round, and `at` is
// Inline::None for every step whose cancel comes from round() itself.
struct Step {
  const char* name;
  std::vector<Value> replies;
  Trigger trigger;
  CancelPoints::Inline at;
};

// Keeps fractions of a millisecond, so sub-millisecond cancels still show in the median.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Bench {
 public:
  Bench() : fake_(testing::FakeProvider::start()) {
    // The only provider's base_url is the fake's, so every model call of every session goes over
    // loopback to it.
    auto agent = Agent::create_blocking(
        "default_model = \"anthropic/claude-b\"\n"
        "providers {\n name = \"anthropic\"\n api_key = \"sk-b\"\n base_url = \"" +
        fake_.base_url() + "\"\n models { id = \"claude-b\" }\n}\n");
    if (!agent) die(agent.error().to_string());
    agent_ = *agent;
    // mkdtemp rewrites the X's in place, so the template must be a writable array. The directory
    // serves as the workspace of every round's session.
    char dir[] = "/tmp/cancel-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) die("no workspace");
    ws_ = dir;
  }

  // Milliseconds from the cancel to the return of send, one round.
  double round(const Step& step) {
    fake_.reset();
    // CancelPoints wraps the agent's LLM client and is handed to build_session. Its `slot` is
    // filled only once the session exists.
    auto points = std::make_shared<CancelPoints>(agent_->llm_client(), step.at);
    auto hooks = std::make_shared<HoldingHooks>();
    SessionOptions options;
    // Only the Hook step installs HoldingHooks, which keep the send inside the hook until
    // `release`, so the cancel lands before any request is written.
    if (step.trigger == Trigger::Hook) options.hook_executor = hooks;
    auto built = block(agent_->build_session(ws_, points, options));
    if (!built) die(built.error().to_string());
    SessionHandle s = *built;
    // Gives CancelPoints the session's cancel slot, which it needs to cancel from inside the send
    // for the Inside steps.
    points->slot = s->cancel_slot();
    // The script is set after the session is built and before send starts, so the first request
    // already sees it.
    fake_.script(Value(step.replies));

    // Both are written by the caller thread and read only after join(), which orders the accesses.
    std::optional<Result<AgentResult, CodeError>> sent;
    Clock::time_point returned;
    std::thread caller([&] {
      // send blocks until it is cancelled, so it runs on its own thread. `returned` is stamped
      // right after, so the interval ends at send's return.
      sent.emplace(block(s->send("wait")));
      returned = Clock::now();
    });
    std::optional<Clock::time_point> cancelled;
    // The time is stamped before s->cancel(), so the cancel call itself is inside the measured
    // interval. A false result means nothing was running to cancel.
    auto cancel = [&] {
      cancelled = Clock::now();
      if (!block(s->cancel())) die(std::string(step.name) + ": nothing to cancel");
    };
    switch (step.trigger) {
      case Trigger::Hook:
        if (!hooks->entered.wait()) die("the hook never ran");
        cancel();
        // The hook is released only after the cancel, so the send leaves the hook already
        // cancelled.
        hooks->release.cancel();
        break;
      // Spins with yield until the fake provider has received the request.
      case Trigger::Request:
        while (fake_.requests().size() < 1) std::this_thread::yield();
        cancel();
        break;
      case Trigger::StreamReady:
        if (!points->stream_ready.wait()) die("no stream");
        cancel();
        break;
      case Trigger::FirstItem:
        if (!points->first_item.wait()) die("no stream item");
        cancel();
        break;
      // Inside steps do nothing here: CancelPoints cancels within send, and the time is read from
      // points->cancelled_at() after the join.
      case Trigger::Inside:
        break;
    }
    caller.join();
    // A successful send means the cancel was missed.
    if (*sent) die(std::string(step.name) + ": the send was not cancelled");
    if (!cancelled) cancelled = points->cancelled_at();
    if (!cancelled) die(std::string(step.name) + ": no cancel");
    return ms(returned - *cancelled);
  }

 private:
  testing::FakeProvider fake_;
  AgentHandle agent_;
  std::string ws_;
};

}  // namespace

int main(int argc, char** argv) {
  // Non-numeric input gives atoi 0, which is clamped to 1 round. Without an argument there are 20
  // rounds.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  using Inline = CancelPoints::Inline;
  // A 400 answer makes the stream fail, which is where Inline::AfterFailedStream cancels.
  const Value refused = Value::object({{"status", 400}, {"body", "{\"error\":\"bad\"}"}});
  // The last step resets after 3 chunks, and AtNextAttempt cancels before the attempt that
  // follows.
  const std::vector<Step> steps = {
      {"before the request is written", {}, Trigger::Hook, Inline::None},
      {"provider silent", {Value::object({{"silent", true}})}, Trigger::Request, Inline::None},
      {"head without an event", {stream_reply(0, false)}, Trigger::StreamReady, Inline::None},
      {"mid-stream", {stream_reply(3, false)}, Trigger::FirstItem, Inline::None},
      {"right after the stream failed", {refused}, Trigger::Inside, Inline::AfterFailedStream},
      {"between two attempts", {stream_reply(3, true)}, Trigger::Inside, Inline::AtNextAttempt},
  };
  Bench bench;
  std::printf("cancel() to send returning, %d rounds each; bar %.0f ms\n", rounds, kBarMs);
  bool all_under = true;
  for (const Step& step : steps) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(bench.round(step));
    std::sort(times.begin(), times.end());
    // For an even count this takes the upper middle value: with 20 rounds, index 10, the 11th
    // fastest.
    const double median = times[times.size() / 2];
    const bool under = median <= kBarMs;
    all_under = all_under && under;
    std::printf("  %-32s median %7.2f ms  max %7.2f ms  %s\n", step.name, median, times.back(),
                under ? "within the bar" : "OVER THE BAR");
  }
  // Exit status 1 when any step's median is over the bar.
  return all_under ? 0 : 1;
}
