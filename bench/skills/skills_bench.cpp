// Skill loading and the scheduler's idle cost, each against a reference measured in the same run:
// - load: SkillRegistry::load_from_dir on 1,000 skills (20 groups, a SKILL.md with front matter
//   and a 40-line body each) and 250 references/*.md without front matter, warm, against Python
//   doing the same with os.walk, a split at "---" and yaml.load with CSafeLoader (bar <= 0.5);
// - idle cost: process CPU time of 200 schedulers of 50 tasks none of which is due, ticking for
//   10 s, against 200 bare 1 s runtime intervals for 10 s (bar <= 2).
// Usage: skills_bench [idle_seconds] (needs python3 with PyYAML)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/scheduler/cron_scheduler.hpp"
#include "core/skills/skill_registry.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace {

using namespace ovrin;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// The number of recorded rounds for both the loader and the Python reference. The loader also runs
// one extra, unrecorded round first.
constexpr int kRounds = 7;

// CPU time of the whole process across all threads, in seconds. For example, tv_sec 2 with tv_nsec
// 500,000,000 gives 2.5.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the vector by value. With an even count it returns the upper middle element.
  return v[v.size() / 2];
}

// Creates missing parent directories first, then writes in binary mode so the text reaches disk
// byte for byte. The temporary stream closes, and so flushes, at the end of the statement.
void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Spreads 1,000 skill directories over 20 group directories by i % 20; for example, skill 47 lands
// in group-7. Each SKILL.md has YAML front matter between "---" lines, followed by 40 body lines.
void make_tree(const stdfs::path& root) {
  for (int i = 0; i < 1000; ++i) {
    const stdfs::path dir = root / ("group-" + std::to_string(i % 20)) / ("skill-" + std::to_string(i));
    std::string text = "---\nname: skill-" + std::to_string(i) +
                       "\ndescription: \"Skill number " + std::to_string(i) +
                       " for the benchmark\"\nallowed-tools: \"read(*), grep(*)\"\nkind: instruction\n"
                       "tags:\n  - bench\n  - group" + std::to_string(i % 20) + "\nversion: 1.0.0\n---\n";
    for (int line = 0; line < 40; ++line)
      text += "Line " + std::to_string(line) + " of the guidance, with a little more text.\n";
    write(dir / "SKILL.md", text);
    // Every fourth skill (i = 0, 4, 8, …) also gets a references/notes.md without front matter,
    // 250 files in all. A loader must read these but must not count them as skills.
    if (i % 4 == 0) write(dir / "references" / "notes.md", "# Notes\n\nNo front matter here.\n");
  }
}

// The reference walks the tree following links, collects and sorts the .md files, and splits each
// at its first two "---". It parses the middle part with CSafeLoader and keeps dicts keyed by name
// or file stem. It runs once untimed, then argv[2] timed rounds, and prints the median in seconds.
constexpr const char* kPythonReference = R"PY(
import os, sys, time, yaml
root = sys.argv[1]
def load():
    found = []
    for d, dirs, files in os.walk(root, followlinks=True):
        for f in files:
            if f.endswith(".md"):
                found.append(os.path.join(d, f))
    found.sort()
    skills = {}
    for p in found:
        with open(p, encoding="utf-8") as fh:
            parts = fh.read().split("---", 2)
        if len(parts) < 3:
            continue
        try:
            meta = yaml.load(parts[1], Loader=yaml.CSafeLoader)
        except yaml.YAMLError:
            continue
        if isinstance(meta, dict):
            skills[meta.get("name") or os.path.basename(p)[:-3]] = (meta, parts[2].strip())
    return len(skills)
load()
times = []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    load()
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)PY";

double python_reference_seconds(const stdfs::path& root) {
  // The script sits beside the skills root inside the temporary base, so the cleanup in load_bench
  // removes it too.
  const stdfs::path script = root.parent_path() / "reference.py";
  write(script, kPythonReference);
  const std::string command =
      "python3 '" + script.string() + "' '" + root.string() + "' " + std::to_string(kRounds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[128] = {};
  // Only the first output line is read, which is the median the script prints. The result is -1
  // when python3 cannot be started or prints nothing.
  const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::atof(buf) : -1;
}

void load_bench() {
  // A fresh UUID per run gives each run its own temporary tree.
  const stdfs::path base = stdfs::temp_directory_path() / ("ovrin-skills-bench-" + uuid_v4());
  const stdfs::path root = base / "skills";
  make_tree(root);
  std::size_t count = 0;
  std::vector<double> ours;
  // Runs rounds 0 through kRounds, one more than are recorded; round 0 is the discarded warm-up.
  for (int round = 0; round <= kRounds; ++round) {
    // A new registry each round, so every load starts from empty.
    code::SkillRegistry registry;
    const auto t0 = Clock::now();
    auto loaded = registry.load_from_dir(root);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!loaded) {
      std::fprintf(stderr, "load failed: %s\n", loaded.error().long_form().c_str());
      std::exit(1);
    }
    count = *loaded;
    if (round > 0) ours.push_back(s);  // the first round warms the caches
  }
  const double reference = python_reference_seconds(root);
  const double mine = median(ours);
  std::printf("load_from_dir, %zu skills: %.1f ms, Python os.walk + yaml %.1f ms, ratio %.2f "
              "(bar <= 0.5)\n",
              count, mine * 1e3, reference * 1e3, reference > 0 ? mine / reference : -1.0);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  stdfs::remove_all(base, ec);
}

rt::Task<void> bare_ticker(Clock::duration span) {
  // One tick per second until `span` has passed, so a 10 s span gives about ten wakeups per
  // ticker.
  rt::Interval interval(std::chrono::seconds(1), rt::MissedTicks::Burst);
  const auto end = Clock::now() + span;
  while (Clock::now() < end) co_await interval.tick();
}

rt::Task<void> bare_tickers(int n, Clock::duration span) {
  std::vector<rt::JoinHandle<void>> handles;
  // All n tickers are spawned before any is joined, so they run concurrently, as the schedulers do
  // later.
  for (int i = 0; i < n; ++i) handles.push_back(rt::spawn(bare_ticker(span)));
  for (auto& h : handles) (void)co_await h.join();
}

void idle_cost(int seconds) {
  constexpr int kSchedulers = 200;
  const auto span = std::chrono::seconds(seconds);
  // The reference is measured first, while no scheduler exists yet.
  double cpu0 = process_cpu_seconds();
  if (!rt::block_on(bare_tickers(kSchedulers, span))) std::exit(1);
  const double reference = process_cpu_seconds() - cpu0;

  std::vector<code::CronSchedulerHandle> schedulers;
  std::vector<code::ScheduledFireReceiver> receivers;
  for (int i = 0; i < kSchedulers; ++i) {
    auto [scheduler, fired] = code::CronScheduler::create();
    for (std::size_t t = 0; t < code::kMaxScheduledTasks; ++t) {
      // Each scheduler is filled to kMaxScheduledTasks. A rejected schedule call exits rather than
      // measuring fewer tasks.
      if (!scheduler->schedule("check " + std::to_string(t), 86400)) std::exit(1);
    }
    code::CronScheduler::start(scheduler);
    schedulers.push_back(std::move(scheduler));
    receivers.push_back(std::move(fired));
  }
  cpu0 = process_cpu_seconds();
  // This thread only sleeps. The CPU measured over the span is what the started schedulers burn
  // meanwhile, and they stay alive in the vectors until the function returns.
  if (!rt::block_on(rt::sleep(span))) std::exit(1);
  const double idle = process_cpu_seconds() - cpu0;
  std::printf("idle cost, %d schedulers of %zu tasks for %d s: %.3f s CPU, bare intervals %.3f s, "
              "ratio %.2f (bar <= 2)\n",
              kSchedulers, code::kMaxScheduledTasks, seconds, idle, reference,
              reference > 0 ? idle / reference : -1.0);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  load_bench();
  idle_cost(seconds);
  return 0;
}
