// The lane scheduler against its own bounds, each measured in the same run:
// - start rate: 2,000 no-op commands over four lanes (limits 2/4/2/1) started by one scheduler,
//   against the bound of one start per 10 ms cycle, taken as the rate of a bare loop of 10 ms
//   sleeps on the same runtime; and the submit-to-start p99 of a lone command on an idle queue;
// - idle cost: process CPU time of 200 idle session queues for 10 s against 200 bare 10 ms
//   runtime intervals for 10 s; and the scheduler loops left 50 ms after the queues are dropped.
// Usage: lane_bench [idle_seconds]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/agent/lane_queue.hpp"
#include "lane/manager.hpp"
#include "lane/scheduler.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace {

using namespace ovrin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Counts CPU time across all threads of the process, so the runtime's worker threads are included.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Exits with status 1 on a runtime error, printing its message. The overload below exits without a
// message.
template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) {
    std::fprintf(stderr, "task failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void run(rt::Task<void> task) {
  if (!rt::block_on(std::move(task))) std::exit(1);
}

// Records when its attempt started.
class Noop final : public lane::QueueCommand {
 public:
  // Without a counter the command records nothing. With one it stores steady_clock's tick count,
  // which lone_latency compares with a submit time in the same units.
  explicit Noop(std::shared_ptr<std::atomic<int64_t>> started_ns = nullptr)
      : started_ns_(std::move(started_ns)) {}
  rt::Task<lane::LaneOutcome> execute() override {
    if (started_ns_) started_ns_->store(Clock::now().time_since_epoch().count());
    co_return json::Value(nullptr);
  }
  std::string command_type() const override { return "noop"; }

 private:
  std::shared_ptr<std::atomic<int64_t>> started_ns_;
};

std::shared_ptr<lane::LaneManager> four_lanes() {
  // Lower numbers are passed as the priority of the control lanes; the limits cap how many
  // commands of a lane run at once.
  lane::LaneManagerBuilder builder(std::make_shared<lane::EventEmitter>(100));
  const struct {
    const char* id;
    std::size_t limit;
    uint8_t priority;
  } lanes[] = {{"control", 2, 1}, {"query", 4, 2}, {"skill", 2, 4}, {"prompt", 1, 5}};
  for (const auto& l : lanes) builder.with_lane(l.id, lane::LaneConfig(l.limit), l.priority);
  return run(builder.build());
}

// How many kCyclePause sleeps fit into `span`. This is the best a loop that pauses once per cycle
// could reach.
rt::Task<int> bare_cycles(Clock::duration span) {
  int cycles = 0;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    co_await rt::sleep(lane::scheduler::kCyclePause);
    ++cycles;
  }
  co_return cycles;
}

// Waits on the receivers in order. A receiver that yields nothing adds a null outcome, so the
// count always matches the input.
rt::Task<std::vector<lane::LaneOutcome>> await_all(
    std::vector<rt::oneshot::Receiver<lane::LaneOutcome>> receivers) {
  std::vector<lane::LaneOutcome> out;
  for (auto& rx : receivers) {
    auto got = co_await rx.recv();
    out.push_back(got ? std::move(*got) : lane::LaneOutcome(json::Value()));
  }
  co_return out;
}

void start_rate() {
  constexpr int kCommands = 2000;
  auto manager = four_lanes();
  const char* ids[] = {"control", "query", "skill", "prompt"};
  std::vector<rt::oneshot::Receiver<lane::LaneOutcome>> receivers;
  // All 2,000 commands are queued before start(), 500 per lane, so the clock measures only
  // dispatch.
  for (int i = 0; i < kCommands; ++i) {
    auto rx = run(manager->submit(ids[i % 4], std::make_unique<Noop>()));
    receivers.push_back(std::move(*rx));
  }
  const auto t0 = Clock::now();
  manager->start();
  run(await_all(std::move(receivers)));
  const double elapsed = seconds_since(t0);
  const double rate = kCommands / elapsed;
  // The bound on this machine now: cycles of a bare 10 ms loop over the same span.
  const int cycles = run(bare_cycles(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(elapsed, 5.0)))));
  // The bare loop runs for at most 5 s, e.g. elapsed 40 s gives cycles / 5.
  const double bound = cycles / std::min(elapsed, 5.0);
  std::printf("start rate: %.1f starts/s, bound %.1f cycles/s, ratio %.3f (bar >= 0.95)\n", rate,
              bound, rate / bound);
}

// Each submit waits a random 0–10 ms first, so it lands at varying points of the scheduler's 10 ms
// cycle. Seed 7 repeats the same phases every run.
void lone_latency() {
  constexpr int kRounds = 200;
  auto manager = four_lanes();
  manager->start();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase_us(0, 10'000);
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    run(rt::sleep(std::chrono::microseconds(phase_us(rng))));
    auto started = std::make_shared<std::atomic<int64_t>>(0);
    const auto t0 = Clock::now();
    auto rx = run(manager->submit("query", std::make_unique<Noop>(started)));
    std::vector<rt::oneshot::Receiver<lane::LaneOutcome>> one;
    one.push_back(std::move(*rx));
    run(await_all(std::move(one)));
    // Tick difference divided by 1e6 to give milliseconds.
    ms.push_back(static_cast<double>(started->load() - t0.time_since_epoch().count()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  // With 200 rounds the p99 index is 198, the second slowest.
  std::printf("submit to start, lone command: p50 %.2f ms, p99 %.2f ms (bar <= 12 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}

rt::Task<void> ticker(Clock::duration span) {
  // With Skip, late ticks are dropped instead of bursting, matching a loop that pauses once per
  // cycle.
  rt::Interval interval(lane::scheduler::kCyclePause, rt::MissedTicks::Skip);
  const auto end = Clock::now() + span;
  while (Clock::now() < end) co_await interval.tick();
}

rt::Task<void> tickers(int n, Clock::duration span) {
  std::vector<rt::JoinHandle<void>> handles;
  // All tickers run concurrently and are joined before the CPU time is read.
  for (int i = 0; i < n; ++i) handles.push_back(rt::spawn(ticker(span)));
  for (auto& h : handles) (void)co_await h.join();
}

// The reference is measured first. Then the queues are started with nothing submitted, so only
// their idle scheduling shows in the CPU time.
void idle_cost(int seconds) {
  constexpr int kQueues = 200;
  const auto span = std::chrono::seconds(seconds);
  double cpu0 = process_cpu_seconds();
  run(tickers(kQueues, span));
  const double reference = process_cpu_seconds() - cpu0;

  std::vector<code::SessionLaneQueueHandle> queues;
  // Only the sender half is kept for the queues.
  auto events = rt::broadcast::channel<code::AgentEvent>(256).first;
  const code::SessionQueueConfig defaults;
  for (int i = 0; i < kQueues; ++i) {
    auto q = run(code::create_session_lane_queue(defaults, "bench-" + std::to_string(i), events));
    if (!q) std::exit(1);
    (*q)->start();
    queues.push_back(std::move(*q));
  }
  cpu0 = process_cpu_seconds();
  run(rt::sleep(span));
  const double idle = process_cpu_seconds() - cpu0;
  std::printf("idle cost, %d queues for %d s: %.3f s CPU, bare intervals %.3f s, ratio %.2f "
              "(bar <= 1.5)\n",
              kQueues, seconds, idle, reference, idle / reference);
  // Dropping the handles should end the queues' scheduler loops. running_loops() counts those
  // still running after the 50 ms grace period.
  queues.clear();
  run(rt::sleep(50ms));
  std::printf("scheduler loops left 50 ms after the queues were dropped: %zu (bar 0)\n",
              lane::scheduler::running_loops());
}

}  // namespace

int main(int argc, char** argv) {
  // Idle span in seconds, 10 without an argument.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // The three measurements run one after another, each with its own manager or queues.
  start_rate();
  lone_latency();
  idle_cost(seconds);
  return 0;
}
